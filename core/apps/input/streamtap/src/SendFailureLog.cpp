/*
 * Limits the log lines for failed sends by ip, port and errno. may_log() has find() pick the entry
 * for a failure, falls back on the shared one, and asks that entry's rate limit; it and
 * report_left_out() pass the suppressed counts to report().
 */
#include "SendFailureLog.h"

#include <cstring>

SendFailureLog::SendFailureLog(int destinations, std::int64_t period_ns)
    : destinations_(destinations), period_(period_ns), others_{"", 0, 0, corvid::RateLimit(1, period_ns)}
{
    // find() never grows the list past this size, so adding an entry does not move the others.
    followed_.reserve(static_cast<std::size_t>(destinations));
}

SendFailureLog::Destination* SendFailureLog::find(const char* ip, int port, int err, std::int64_t now_ns)
{
    // The error is part of the key: one address failing with two errors takes two places.
    for (Destination& d : followed_)
        if (d.port == port && d.err == err && d.ip == ip)
            return &d;
    if (static_cast<int>(followed_.size()) < destinations_) {
        followed_.push_back({ip, port, err, corvid::RateLimit(1, period_)});
        return &followed_.back();
    }
    // A destination whose period has ended with nothing left to report gives its place.
    for (Destination& d : followed_) {
        // Reported before the place is given away, as the assignment below overwrites the entry
        // and its count.
        report(d, d.limit.take_left_out(now_ns));
        if (d.limit.ended(now_ns)) {
            d = {ip, port, err, corvid::RateLimit(1, period_)};
            return &d;
        }
    }
    return nullptr;
}

bool SendFailureLog::may_log(const char* ip, int port, int err, std::int64_t now_ns)
{
    Destination* d = find(ip, port, err, now_ns);
    // With the default of 8 places all still in their periods, a ninth failure kind is counted
    // here.
    if (!d)
        d = &others_;
    int left_out = 0;
    const bool allowed = d->limit.allow(now_ns, &left_out);
    report(*d, left_out);
    return allowed;
}

void SendFailureLog::report_left_out(std::int64_t now_ns)
{
    for (Destination& d : followed_)
        report(d, d.limit.take_left_out(now_ns));
    report(others_, others_.limit.take_left_out(now_ns));
}

void SendFailureLog::report(const Destination& d, int left_out)
{
    if (left_out <= 0)
        return;
    if (d.ip.empty())
        CORVID_LOG(-2, "[Dump::listen_incoming_data] %d more failed sends to other destinations, not logged", left_out);
    else
        CORVID_LOG(-2, "[Dump::listen_incoming_data] %d more failed sends to %s:%d due to %s, not logged", left_out,
                   d.ip.c_str(), d.port, std::strerror(d.err));
}
