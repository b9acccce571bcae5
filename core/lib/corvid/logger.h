#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdint>

namespace corvid {

// The one logger of a service process: printf-style messages with a numeric level
// go to the console or the system log. It also receives Qt's own messages, and its
// slots let it be driven over D-Bus (callers use the member names alone).
class Logger : public QObject
{
    Q_OBJECT
public:
    enum Output : std::int32_t { None = 0, Console = 1, Syslog = 2 };
    Q_ENUM(Output)

    // The process-wide instance, built on the first call. It is never destroyed, so
    // threads and Qt may go on logging while the process exits.
    static Logger& instance();

    // Writes the message when level <= the logger's level. file, line and function are
    // the caller's position (see CORVID_LOG); the format is a printf format.
    void log(int level, const char* file, int line, const char* function,
             const char* format, ...) __attribute__((format(printf, 6, 7)));

    // Writes one finished text to the current output.
    void write(int level, const char* text);
    void writeToNone(int level, const char* text);
    void writeToConsole(int level, const char* text);
    void writeToSyslog(int level, const char* text);

    static void MessageHandler(QtMsgType type, const QMessageLogContext& context,
                               const QString& message);

    ~Logger() override;

public slots:
    void setOutput(corvid::Logger::Output output);
    void setLevel(int level);
    int getLevel();
    void useContext(bool use_context);

private:
    Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Read by every logging thread while the main thread may set them.
    std::atomic<std::int32_t> output_;
    std::atomic<std::int32_t> level_;
    std::atomic<bool> use_context_;
};

// Keeps a repeated log line from flooding the log: lets the first `burst` events of
// each period through and counts the rest, which the owner then logs as one line. A
// period starts with the first event after the previous one ended. Not thread-safe:
// one owner thread.
class RateLimit
{
public:
    RateLimit(int burst, std::int64_t period_ns) : burst_(burst), period_(period_ns) {}

    // Whether the event at now_ns may be logged. Before that, *left_out gets the
    // number of events left out of the period that ended (0 when none).
    bool allow(std::int64_t now_ns, int* left_out);
    // The events left out of a period that has ended by now_ns, counted once; 0 while
    // the period runs or when none were left out.
    int take_left_out(std::int64_t now_ns);
    // Whether no period runs at now_ns (none began, or the last one has ended).
    bool ended(std::int64_t now_ns) const { return !running_ || now_ns - start_ >= period_; }

private:
    int burst_;
    std::int64_t period_;
    bool running_ = false;
    std::int64_t start_ = 0;
    int passed_ = 0;
    int left_out_ = 0;
};

} // namespace corvid

// Logs with the caller's source position and function signature.
#define CORVID_LOG(level, ...)                                                        \
    ::corvid::Logger::instance().log((level), __FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                     __VA_ARGS__)
