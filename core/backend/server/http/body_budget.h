#pragma once

// The memory bound of in-memory request bodies, and their pace:
//  - bodies of routes that do not stream are read before the handler runs;
//    they must come at kMinBodyBytesPerSecond on average after their first
//    kBodyGraceSeconds, with at most kBodyCreditSeconds banked, or the read
//    fails when the deadline passes;
//  - such bodies are charged to one bound of kBodyMemoryBytes for the
//    process, for the bytes they have received, and give them back when
//    their request is done; a body that finds the bound taken waits only for
//    bodies already read in whole to give theirs back (never under the API
//    lock, never past its read deadline or the server's stop), else its read
//    fails as refused.
// The state is per thread: a worker serves one request at a time.
#include "http/stream.h"

#include <atomic>
#include <chrono>
#include <cstddef>

namespace vx::http {

// Memory that the in-memory request bodies of all connections hold together.
constexpr std::size_t kBodyMemoryBytes = 32u * 1024u * 1024u;
// Pace of an in-memory body: the largest (kMaxBodyBytes) takes at most 522 s
// at the minimum rate; a slow Wi-Fi link of 1 Mbit/s sends it in 140 s.
constexpr std::size_t kMinBodyBytesPerSecond = 32u * 1024u;
constexpr int kBodyGraceSeconds = 10;
constexpr int kBodyCreditSeconds = 30;

// Bytes of the body memory bound taken by requests now (for tests and figures).
std::size_t bodyMemoryInUse();

namespace detail {

// Set while an in-memory body is read: each byte received moves the read
// deadline on by its share of the minimum rate, never beyond
// kBodyCreditSeconds ahead.
extern thread_local bool t_paced;
// Set while the library reads a body itself: what is received is charged.
extern thread_local bool t_chargeReads;
// Set when a read failed because the memory bound had no room.
extern thread_local bool t_budgetRefused;
// The stop flag and the body grace of the server whose connection this
// thread serves.
extern thread_local const std::atomic<bool> *t_stopping;
extern thread_local std::chrono::milliseconds t_bodyGrace;

// Charges n bytes to this thread's request; false when there is no room and
// none to be had.
bool charge(std::size_t n);
// This thread's body has been read in whole: what it holds can be counted on
// to come back.
void bodyComplete();
// Gives back everything this thread's request holds.
void releaseBody();

// n bytes have arrived on this thread's connection: moves a paced body's
// deadline on and charges them when the library reads the body; false when
// the bound refused them.
bool paceReceived(std::size_t n);

// Paces the in-memory body read while it lives: from now, the grace, then
// the minimum rate.
struct PacedBody {
    explicit PacedBody(std::chrono::milliseconds grace) {
        t_readDeadline = std::chrono::steady_clock::now() + grace;
        t_paced = true;
        t_budgetRefused = false;
    }
    ~PacedBody() { end(); }
    void end() {
        t_paced = false;
        t_readDeadline = {};
    }
};

} // namespace detail
} // namespace vx::http
