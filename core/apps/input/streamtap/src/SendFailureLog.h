#pragma once

#include <corvid/logger.h>

#include <cstdint>
#include <string>
#include <vector>

// Failed sends, logged without flooding the log: the first failure of a destination
// and error in each period is written, the rest counted into one line once the period
// is over. An outage of any length writes a bounded number of lines, and every
// destination that fails is still named. A few destinations are followed one by one;
// failures of any further ones share one count. One owner thread.
class SendFailureLog
{
public:
    static constexpr int default_destinations = 8;
    static constexpr std::int64_t default_period_ns = 10000000000; // 10 s

    explicit SendFailureLog(int destinations = default_destinations,
                            std::int64_t period_ns = default_period_ns);

    // Whether the failure (errno err) of a send to ip:port at now_ns may be logged;
    // the count of the lines left out of this destination's last period is logged
    // first. The caller writes its own line when the answer is true.
    bool may_log(const char* ip, int port, int err, std::int64_t now_ns);
    // Logs the counts of the periods that have ended by now.
    void report_left_out(std::int64_t now_ns);

private:
    struct Destination
    {
        std::string ip;
        int port;
        int err;
        corvid::RateLimit limit;
    };
    Destination* find(const char* ip, int port, int err, std::int64_t now_ns);
    static void report(const Destination& d, int left_out);

    int destinations_;
    std::int64_t period_;
    std::vector<Destination> followed_;
    Destination others_;
};
