// What waits unsent on the session connections. A client that does not read
// while events are broadcast to it would otherwise make the daemon hold
// every record for it, and many such clients many times over. Each
// connection's bytes, with the memory the kernel holds for what its socket
// has sent and the client has not taken, are counted into one sum for the
// whole server, and the rules below decide, per record, whether it is
// taken or the connection is ended; a connection that stays behind past a
// deadline is ended too. The rules are pure: the caller holds the lock of
// the connection and writes the line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

struct UnsentLimits {
    // A connection holding more is behind.
    size_t cap = 64 * 1024;
    // Never more on one connection: the record that would go past it ends
    // the connection.
    size_t connection = 1024 * 1024;
    // Past the sum of all connections, a record for a connection that is
    // behind and holds more than an equal share of the sum ends it; one
    // that keeps up, or holds less, still gets its records.
    uint64_t total = 32 * 1024 * 1024;
    // A connection behind for longer is ended.
    uint32_t behindMs = 30000;
};

enum class UnsentVerdict { Take, OverConnection, OverTotal };

// The sum of what all connections hold, and how many hold something.
struct UnsentSum {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint32_t> holders{0};
};

// Whether a connection that held `heldBefore` before the records of this
// turn came is behind: it held more than the cap, or than its equal share
// of the sum when many connections hold something (total / holders), so
// that the connections that are not behind together hold no more than the
// sum, however many there are. Records that come together in one turn do
// not make a connection that keeps up look behind.
bool IsBehind(const UnsentLimits& limits, size_t heldBefore, uint32_t holders);

// A record of `size` bytes for a connection holding `held`, while `holders`
// connections hold `total` (held included). `behind`: as IsBehind says.
// When the sum is full only a connection over its equal share is ended: a
// slow reader beside many that do not read keeps its session.
UnsentVerdict JudgeRecord(const UnsentLimits& limits, size_t held, size_t size, uint64_t total, uint32_t holders,
                          bool behind);

// Whether a connection holding `held` at nowMs (a wrapping tick) has been
// behind for longer than the deadline; *since is the tick it went behind,
// kept while *behind.
bool BehindTooLong(const UnsentLimits& limits, size_t held, uint32_t nowMs, bool* behind, uint32_t* since);

// One connection's unsent bytes, counted into the server's sum while they
// are held. Move-only; the sum must outlive it.
class CSendBuffer {
public:
    CSendBuffer() = default;
    explicit CSendBuffer(UnsentSum* sum) : m_sum(sum) {}
    CSendBuffer(CSendBuffer&& other) noexcept;
    CSendBuffer& operator=(CSendBuffer&& other) noexcept;
    ~CSendBuffer()
    {
        Clear();
        SetKernelHeld(0);
    }
    CSendBuffer(const CSendBuffer&) = delete;
    CSendBuffer& operator=(const CSendBuffer&) = delete;

    // Throws std::bad_alloc, leaving the buffer as it was.
    void Append(const void* bytes, size_t size);
    const uint8_t* Data() const { return m_bytes.data() + m_start; }
    size_t Size() const { return m_bytes.size() - m_start; }
    bool Empty() const { return Size() == 0; }
    // The first count bytes were sent.
    void Consume(size_t count);
    // Drops everything, and the room it took.
    void Clear();
    // The memory the kernel holds for what the connection's socket sent and
    // the client has not taken, as last read: counted with the bytes here.
    void SetKernelHeld(size_t bytes);
    size_t GetKernelHeld() const { return m_kernel; }
    // What the connection holds: the bytes here and the kernel's part.
    size_t Held() const { return Size() + m_kernel; }

private:
    // Counts the change of Held() from heldBefore into the sum.
    void Count(size_t heldBefore);

    std::vector<uint8_t> m_bytes;
    size_t m_start = 0; // bytes before it were sent
    size_t m_kernel = 0;
    UnsentSum* m_sum = nullptr;
};
