#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locks/checked_mutex.hpp"
#include "platform/log/log_sink_interface.hpp"

namespace quenlith::platform::log {

// Standard error and syslog, one line per record: "<subsystem> <category> <message>".
std::shared_ptr<Sink> systemSink();

// Keeps every record in memory, for tests.
class CapturingSink final : public Sink {
public:
    void write(const Record& record) override;
    std::vector<Record> records() const;
    // Messages only, in order.
    std::vector<std::string> messages() const;
    void clear();

private:
    mutable platform::locks::CheckedMutex mutex_;
    std::vector<Record> records_;
};

// Text shown in place of a value that the log must not reveal.
inline constexpr std::string_view kPrivate = "<private>";

// `text` as one value of a key=value line: in double quotes, its own quotes and line ends made single
// quotes, so that the value ends where the line says.
std::string quotedValue(std::string_view text);

// A subsystem and category pair, writing key=value lines ("event=start build=7") to its sink.
class Logger {
public:
    Logger(std::string subsystem, std::string category, std::shared_ptr<Sink> sink = systemSink());

    void log(Level level, std::string_view message) const;
    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }
    const std::shared_ptr<Sink>& sink() const { return sink_; }

private:
    std::string subsystem_;
    std::string category_;
    std::shared_ptr<Sink> sink_;
};

} // namespace quenlith::platform::log
