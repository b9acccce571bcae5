/*
 * Formats log messages, filters them by level and sends them to the chosen output, and thins out
 * repeated events by time period. Direct calls and Qt's own messages meet in log(), which builds
 * the text and passes it to write(), where the output is picked. The settings are atomics, so a
 * change made by one thread reaches the others without a lock. The rate limiter stands apart: its
 * owner asks it before logging and supplies the time.
 */
#include <corvid/logger.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <syslog.h>

namespace corvid {

namespace {

const char* base_name(const char* path)
{
    if (!path)
        return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

Logger& Logger::instance()
{
    // Never destroyed: other threads and Qt may still log while the process exits.
    static Logger* const logger = new Logger();
    return *logger;
}

Logger::Logger() : QObject(nullptr), output_(Console), level_(3), use_context_(true)
{
    qInstallMessageHandler(&Logger::MessageHandler);
    ::openlog(nullptr, 0, LOG_LOCAL0);
}

Logger::~Logger()
{
    // The handler goes first, so no Qt message reaches a closed log.
    QtMessageHandler previous = qInstallMessageHandler(nullptr);
    if (previous != &Logger::MessageHandler)
        qInstallMessageHandler(previous);
    ::closelog();
}

void Logger::log(int level, const char* file, int line, const char* function,
                 const char* format, ...)
{
    // Lower numbers are more urgent: the initial level 3 lets errors (-2), warnings (-1) and Qt's
    // debug messages (1) through, while level 0 would drop the debug messages.
    if (level > level_.load(std::memory_order_relaxed))
        return;

    std::string message;
    if (format) {
        va_list args;
        va_start(args, format);
        // The measuring pass uses up args, so the formatting pass needs its own copy.
        va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        if (length > 0) {
            // The extra byte takes the terminating NUL that vsnprintf writes; the resize below
            // drops it.
            message.assign(static_cast<size_t>(length) + 1, '\0');
            if (std::vsnprintf(&message[0], message.size(), format, again) < 0)
                message.clear();
            else
                message.resize(static_cast<size_t>(length));
        }
        va_end(again);
    }

    std::string text;
    if ((level == -2 || level == -1) && use_context_.load(std::memory_order_relaxed)) {
        text.reserve(message.size() + 128);
        text += '(';
        text += base_name(file);
        text += ':';
        text += std::to_string(line);
        text += ' ';
        text += function ? function : "";
        text += ") ";
        text += message;
    } else {
        text = std::move(message);
    }
    write(level, text.c_str());
}

void Logger::write(int level, const char* text)
{
    switch (output_.load(std::memory_order_relaxed)) {
    case None:
        writeToNone(level, text);
        break;
    case Console:
        writeToConsole(level, text);
        break;
    case Syslog:
        writeToSyslog(level, text);
        break;
    default:
        break;
    }
}

void Logger::writeToNone(int, const char*) {}

void Logger::writeToConsole(int, const char* text)
{
    std::fprintf(stderr, "%s\n", text);
}

void Logger::writeToSyslog(int level, const char* text)
{
    const int priority = level == -2 ? LOG_ERR : level == -1 ? LOG_WARNING : LOG_INFO;
    ::syslog(priority, "%s", text);
}

void Logger::MessageHandler(QtMsgType type, const QMessageLogContext& context,
                            const QString& message)
{
    int level;
    switch (type) {
    case QtDebugMsg:
        level = 1;
        break;
    case QtInfoMsg:
        level = 3;
        break;
    case QtWarningMsg:
        level = -1;
        break;
    case QtCriticalMsg:
    // A fatal message is only logged here; Qt aborts the program once the handler returns.
    case QtFatalMsg:
    default:
        level = -2;
        break;
    }
    // UTF-8, the device's local encoding, converted without Qt's locale codec: its
    // global data is gone while the process exits and other threads still log.
    const QByteArray text = message.toUtf8();
    // The fixed "%s" keeps percent signs in Qt's text from being read as conversions.
    instance().log(level, context.file, context.line, context.function, "%s", text.constData());
}

void Logger::setOutput(corvid::Logger::Output output)
{
    output_.store(output);
}

void Logger::setLevel(int level)
{
    level_.store(level);
}

int Logger::getLevel()
{
    return level_.load();
}

void Logger::useContext(bool use_context)
{
    use_context_.store(use_context);
}

bool RateLimit::allow(std::int64_t now_ns, int* left_out)
{
    // This comes before a new period moves start_, because the old start decides whether the count
    // is due. With burst 2 and period 10, events at 0, 1 and 2 give true, true, false; one at 10
    // reports 1 left out and passes.
    const int ended = take_left_out(now_ns);
    if (left_out)
        *left_out = ended;
    if (!running_ || now_ns - start_ >= period_) {
        running_ = true;
        start_ = now_ns;
        passed_ = 0;
    }
    if (passed_ < burst_) {
        ++passed_;
        return true;
    }
    ++left_out_;
    return false;
}

int RateLimit::take_left_out(std::int64_t now_ns)
{
    // The owner can also call this without a new event, to report the rest after a burst has
    // stopped.
    if (!running_ || now_ns - start_ < period_ || left_out_ == 0)
        return 0;
    const int n = left_out_;
    left_out_ = 0;
    return n;
}

} // namespace corvid
