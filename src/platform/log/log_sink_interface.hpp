/*
 * Defines the log record and the interface its destinations implement, so that code producing
 * records need not know where they go.
 */
#pragma once

#include <string>

namespace quenlith::platform::log {

enum class Level { debug, info, error, fault };

struct Record {
    std::string subsystem;
    std::string category;
    Level level = Level::info;
    std::string message;
    friend bool operator==(const Record&, const Record&) = default;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

} // namespace quenlith::platform::log
