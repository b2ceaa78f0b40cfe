/*
 * Carries log records from a Logger to its sink: the logger adds its subsystem and category to
 * each message, and the sink prints or stores the record. Both sinks here take a mutex around
 * their output or storage, so threads may share one.
 */
#include "platform/log/logger.hpp"

#include <syslog.h>

#include <cstdio>

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::log {
namespace {

class SystemSink final : public Sink {
public:
    void write(const Record& r) override {
        const int priority = r.level == Level::debug   ? LOG_DEBUG
                             : r.level == Level::info  ? LOG_INFO
                             : r.level == Level::error ? LOG_ERR
                                                       : LOG_CRIT;
        const std::string line = r.subsystem + " " + r.category + " " + r.message;
        // One lock covers both outputs, so records appear in the same order on standard error and
        // in syslog.
        platform::locks::LockGuard lock(mutex_);
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        // The line goes in as an argument, so a percent sign in a message is not read as a format.
        syslog(priority, "%s", line.c_str());
    }

private:
    platform::locks::CheckedMutex mutex_;
};

} // namespace

std::shared_ptr<Sink> systemSink() {
    // Never destroyed, so destructors of other static objects can still log while the process
    // exits.
    static const std::shared_ptr<Sink>& sink = *new std::shared_ptr<Sink>(std::make_shared<SystemSink>());
    return sink;
}

void CapturingSink::write(const Record& record) {
    platform::locks::LockGuard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> CapturingSink::records() const {
    platform::locks::LockGuard lock(mutex_);
    return records_;
}

std::vector<std::string> CapturingSink::messages() const {
    platform::locks::LockGuard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const auto& r : records_) {
        out.push_back(r.message);
    }
    return out;
}

void CapturingSink::clear() {
    platform::locks::LockGuard lock(mutex_);
    records_.clear();
}

Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<Sink> sink)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(std::move(sink)) {}

void Logger::log(Level level, std::string_view message) const {
    // A logger with a null sink drops its messages.
    if (sink_) {
        sink_->write(Record{subsystem_, category_, level, std::string(message)});
    }
}

std::string quotedValue(std::string_view text) {
    std::string value = "\"";
    for (const char c : text) {
        // Each character is replaced one for one: say "hi" becomes "say 'hi'". Backslashes pass
        // unchanged, and the original quotes cannot be recovered.
        value.push_back(c == '"' || c == '\n' || c == '\r' ? '\'' : c);
    }
    value.push_back('"');
    return value;
}

} // namespace quenlith::platform::log
