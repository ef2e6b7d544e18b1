// Where a part that cannot act on an error reports it: one debug line
// "Module 0x%04x Line %lu Error %lu", written only with debuglog on.
#pragma once

#include <cstdint>

class CDebugLogger {
public:
    virtual ~CDebugLogger() {}
    virtual void LogDebug(uint16_t module, uint32_t line, uint32_t error) = 0;
};
