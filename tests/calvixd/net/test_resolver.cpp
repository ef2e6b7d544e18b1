// The name resolver as a state machine: a fake clock and fake lookups, with
// the real worker threads. Waits are on conditions; the clock only moves
// when a test moves it.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "calvixd/net/resolver.h"
#include "calvixd/net/resolverclient.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// A last guard: every wait below ends at its event.
constexpr auto kWait = 60s;

class FakeSys : public CResolverSys {
public:
    // Counts the lookup and marks it in flight before blocking, so a test polling InFlight sees
    // the worker inside the call. The wait releases the mutex, so the test can open the gate and
    // read the counters meanwhile. A host missing from the table fails and leaves addresses
    // untouched.
    bool LookupName(const std::string& host, std::set<ADDRESS>* addresses) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_nameLookups[host];
        ++m_inFlight;
        // Records which worker ran the lookup, so GetTickMs can tell that worker's next clock
        // reading from readings made by other threads.
        m_lookupThread = std::this_thread::get_id();
        m_lookupUnstamped = true;
        m_changed.notify_all();
        // Blocks only while the gate is closed; OpenGate's notify_all releases every waiting
        // worker at once.
        m_changed.wait(lock, [&] { return !m_gate; });
        --m_inFlight;
        auto it = m_names.find(host);
        if (it == m_names.end())
            return false;
        *addresses = it->second;
        return true;
    }
    // Address lookups never wait on the gate, so they finish at once. The address is matched by
    // its text form, as given to SetHost.
    bool LookupAddress(const ADDRESS& address, std::string* host) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_addressLookups;
        m_lookupThread = std::this_thread::get_id();
        m_lookupUnstamped = true;
        auto it = m_hosts.find(address.ToString());
        if (it == m_hosts.end())
            return false;
        *host = it->second;
        return true;
    }
    // The first clock reading of a worker after its lookup stamps the
    // result; advancing the clock before that would move the retry too.
    uint32_t GetTickMs() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the first reading by the thread that ran the latest lookup counts as a stamp; later
        // readings, and readings by other threads, leave the count alone.
        if (m_lookupUnstamped && m_lookupThread == std::this_thread::get_id()) {
            m_lookupUnstamped = false;
            ++m_stamped;
        }
        return m_now.load();
    }
    // Tests wait for this to reach N before calling Advance, so the Nth result is timed at the old
    // clock.
    int StampedLookups()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stamped;
    }

    // Moves only the fake clock. Tests pair each Advance with Wake when the resolver must act on
    // the new time.
    void Advance(uint32_t ms) { m_now += ms; }
    void SetName(const std::string& host, std::set<ADDRESS> addresses)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_names[host] = addresses;
    }
    void DropName(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_names.erase(host);
    }
    void SetHost(const std::string& address, const std::string& host)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hosts[address] = host;
    }
    void CloseGate()
    {
        // No notify is needed here: closing only affects lookups that reach the wait later, and a
        // lookup already past it is not held back.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gate = true;
    }
    void OpenGate()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gate = false;
        m_changed.notify_all();
    }
    int NameLookups(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // operator[] inserts a zero count for an unknown host, so asking about a host that was
        // never looked up returns 0.
        return m_nameLookups[host];
    }
    int AddressLookups()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_addressLookups;
    }
    int InFlight()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inFlight;
    }

private:
    std::atomic<uint32_t> m_now{1000};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // While true, LookupName blocks after counting itself in flight.
    bool m_gate = false;
    int m_inFlight = 0;
    std::map<std::string, std::set<ADDRESS>> m_names;
    std::map<std::string, std::string> m_hosts;
    std::map<std::string, int> m_nameLookups;
    int m_addressLookups = 0;
    std::thread::id m_lookupThread;
    // Set by each lookup and cleared by the first clock reading from the same thread.
    bool m_lookupUnstamped = false;
    int m_stamped = 0;
};

// Counts results and references.
class Recorder : public CResolverCallbackIface {
public:
    void OnNameResolved(const std::string&, const std::set<ADDRESS>& addresses) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The stored set and the counter change together under the lock. The counter is atomic, so
        // polling lambdas can read it without the lock.
        last = addresses;
        ++resolved;
    }
    // A failure carries no data, so the atomic counter alone is enough and the mutex is not taken.
    void OnNameNotResolved(const std::string&) override { ++notResolved; }
    void OnAddressResolved(const ADDRESS&, const std::string& host) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lastHost = host;
        ++addressResolved;
    }
    void OnAddressNotResolved(const ADDRESS&) override { ++addressNotResolved; }
    // References go up and down, so each test can check that the resolver let go of every
    // reference it took, ending at zero.
    void AddRef() override { ++references; }
    void Release() override { --references; }

    std::set<ADDRESS> Last()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return last;
    }
    std::string LastHost()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return lastHost;
    }

    std::atomic<int> resolved{0};
    std::atomic<int> notResolved{0};
    std::atomic<int> addressResolved{0};
    std::atomic<int> addressNotResolved{0};
    std::atomic<int> references{0};

private:
    std::mutex m_mutex;
    std::set<ADDRESS> last;
    std::string lastHost;
};

// Builds a std::set, so comparing it with a callback's result ignores order and duplicate texts.
std::set<ADDRESS> Set(std::initializer_list<const char*> texts)
{
    std::set<ADDRESS> result;
    for (const char* text : texts)
        result.insert(ADDRESS(text));
    return result;
}

// sys is declared before resolver, so the resolver is built with a live FakeSys; destruction runs
// in reverse, resolver first.
struct Fixture {
    // A failed assertion must not leave a worker in a closed gate.
    ~Fixture()
    {
        // Runs before the members are destroyed, so the resolver still exists when a gated worker
        // is let go. If a test has already reset the resolver, the gate is left as it is.
        if (resolver)
            sys->OpenGate();
    }
    FakeSys* sys = new FakeSys();
    // The 10000 matches the idle time in the tests: 10001 ms drops an unwatched request, and 20000
    // ms is used in the expiry test.
    std::unique_ptr<Resolver> resolver = std::make_unique<Resolver>(5, 10000, sys);
};

TEST(Resolver, OneLookupServesEveryCallbackOnce)
{
    // Recorders declared before the fixture outlive the resolver, so no late callback can reach a
    // destroyed recorder.
    Recorder a, b;
    Fixture f;
    f.sys->SetName("host.test", Set({"192.0.2.1", "2001:db8::1"}));
    f.sys->CloseGate();
    ASSERT_TRUE(f.resolver->ResolveName("host.test", &a));
    // Waiting until the first lookup sits at the gate makes b and the repeated a join that running
    // request. a is registered twice yet hears only once.
    ASSERT_TRUE(testwait::waitUntil([&] { return f.sys->InFlight() == 1; }, kWait));
    ASSERT_TRUE(f.resolver->ResolveName("host.test", &b));
    ASSERT_TRUE(f.resolver->ResolveName("host.test", &a));
    f.sys->OpenGate();
    // Waiting on a.references as well makes sure the request has released a before the counts are
    // checked.
    ASSERT_TRUE(testwait::waitUntil([&] { return a.resolved + b.resolved == 2 && a.references == 0; }, kWait));
    EXPECT_EQ(a.resolved.load(), 1);
    EXPECT_EQ(b.resolved.load(), 1);
    EXPECT_EQ(a.Last(), Set({"192.0.2.1", "2001:db8::1"}));
    EXPECT_EQ(f.sys->NameLookups("host.test"), 1);
    EXPECT_EQ(b.references.load(), 0);
}

TEST(Resolver, FreshLookupAfterSuccessCacheAfterFailure)
{
    Recorder first, second, third, fourth;
    Fixture f;
    f.sys->SetName("cached.test", Set({"192.0.2.7"}));
    ASSERT_TRUE(f.resolver->ResolveName("cached.test", &first));
    ASSERT_TRUE(testwait::waitUntil([&] { return first.resolved == 1; }, kWait));

    // Last lookup succeeded 5 s ago: a new lookup, not the cache.
    f.sys->Advance(5000);
    // The clock went from 1000 to 6000 after a success, and the lookup count rises to 2.
    ASSERT_TRUE(f.resolver->ResolveName("cached.test", &second));
    ASSERT_TRUE(testwait::waitUntil([&] { return second.resolved == 1; }, kWait));
    EXPECT_EQ(f.sys->NameLookups("cached.test"), 2);

    // A failed lookup 2 s later; 3 s after that the cached set answers.
    f.sys->DropName("cached.test");
    f.sys->Advance(2000);
    // The dropped name makes lookup 3 fail. Waiting for its stamp times that failure at 8000
    // before the clock moves on.
    ASSERT_TRUE(f.resolver->ResolveName("cached.test", &third));
    ASSERT_TRUE(testwait::waitUntil([&] { return f.sys->StampedLookups() == 3; }, kWait));
    f.sys->Advance(3000);
    // At 11000 no fourth lookup runs; fourth gets the set from the last success.
    ASSERT_TRUE(f.resolver->ResolveName("cached.test", &fourth));
    ASSERT_TRUE(testwait::waitUntil([&] { return fourth.resolved == 1; }, kWait));
    EXPECT_EQ(fourth.Last(), Set({"192.0.2.7"}));
    EXPECT_EQ(third.resolved.load(), 1); // waiting since the failure: served by the same cache
    EXPECT_EQ(f.sys->NameLookups("cached.test"), 3);
}

TEST(Resolver, FailuresReachOneShotCallersAtTheTwelfth)
{
    Recorder early, late;
    Fixture f;
    ASSERT_TRUE(f.resolver->ResolveName("never.test", &early));
    // Retries after 15 s (failures 1 to 7) and 30 s (8 to 11).
    for (int failures = 1; failures <= 11; ++failures) {
        // Each wait makes sure a failure is timed before the clock moves. The steps add up to 7 ×
        // 15000 + 4 × 30000 = 225000 ms before the 12th lookup.
        ASSERT_TRUE(testwait::waitUntil([&] { return f.sys->StampedLookups() == failures; }, kWait))
            << failures;
        EXPECT_EQ(early.notResolved.load(), 0);
        f.sys->Advance(failures <= 7 ? 15000 : 30000);
        f.resolver->Wake();
    }
    // early hears once, after the 12th failed lookup.
    ASSERT_TRUE(testwait::waitUntil([&] { return early.notResolved == 1; }, kWait));
    EXPECT_EQ(f.sys->NameLookups("never.test"), 12);

    // Callers that arrive later hear of the 13th failure, ten minutes on.
    ASSERT_TRUE(f.resolver->ResolveName("never.test", &late));
    // 599000 ms is one second short of ten minutes, so late must not have heard yet; the next 1000
    // ms complete the ten minutes and bring the 13th failure.
    f.sys->Advance(599000);
    f.resolver->Wake();
    EXPECT_EQ(late.notResolved.load(), 0);
    f.sys->Advance(1000);
    f.resolver->Wake();
    ASSERT_TRUE(testwait::waitUntil([&] { return late.notResolved == 1; }, kWait));
    // early is not told again: a one-shot caller hears once.
    EXPECT_EQ(early.notResolved.load(), 1);
    EXPECT_EQ(late.references.load(), 0);
}

TEST(Resolver, WatchersHearChangesOnlyAndIdleRequestsExpire)
{
    Recorder watcher;
    Fixture f;
    f.sys->SetName("watched.test", Set({"192.0.2.1"}));
    ASSERT_TRUE(f.resolver->WatchName("watched.test", &watcher));
    ASSERT_TRUE(testwait::waitUntil([&] { return watcher.resolved == 1; }, kWait));

    // Ten minutes on, the same answer: looked up, not reported.
    f.sys->Advance(600000);
    f.resolver->Wake();
    // The second lookup returns the same set, so watcher.resolved stays at 1 while the stamp count
    // reaches 2.
    ASSERT_TRUE(testwait::waitUntil([&] { return f.sys->StampedLookups() == 2; }, kWait));
    // Changed only after lookup 2 is stamped, so only lookup 3 can see the new address.
    f.sys->SetName("watched.test", Set({"192.0.2.2"}));
    f.sys->Advance(600000);
    f.resolver->Wake();
    ASSERT_TRUE(testwait::waitUntil([&] { return watcher.resolved == 2; }, kWait));
    EXPECT_EQ(watcher.Last(), Set({"192.0.2.2"}));
    EXPECT_EQ(f.sys->NameLookups("watched.test"), 3);

    // Unwatching releases the watcher's reference at once, but the request stays counted until its
    // idle time passes.
    ASSERT_TRUE(f.resolver->UnwatchName("watched.test", &watcher));
    EXPECT_EQ(watcher.references.load(), 0);
    EXPECT_EQ(f.resolver->GetRequestCount(), 1u);
    // One more than the 10000 given to the Resolver constructor.
    f.sys->Advance(10001);
    f.resolver->Wake();
    EXPECT_TRUE(testwait::waitUntil([&] { return f.resolver->GetRequestCount() == 0; }, kWait));
}

TEST(Resolver, AddressesResolveToNamesOrFailAfterTwelve)
{
    Recorder named, unnamed;
    Fixture f;
    f.sys->SetHost("192.0.2.5", "client.test");
    ASSERT_TRUE(f.resolver->ResolveAddress(ADDRESS("192.0.2.5"), &named));
    ASSERT_TRUE(testwait::waitUntil([&] { return named.addressResolved == 1; }, kWait));
    EXPECT_EQ(named.LastHost(), "client.test");

    ASSERT_TRUE(f.resolver->ResolveAddress(ADDRESS("192.0.2.6"), &unnamed));
    for (int failures = 1; failures < 12; ++failures) {
        ASSERT_TRUE(testwait::waitUntil([&] { return f.sys->StampedLookups() == 1 + failures; }, kWait));
        f.sys->Advance(failures <= 7 ? 15000 : 30000);
        f.resolver->Wake();
    }
    // Eleven advances lead to the 12th failed lookup, which reaches the one-shot caller.
    ASSERT_TRUE(testwait::waitUntil([&] { return unnamed.addressNotResolved == 1; }, kWait));
    EXPECT_EQ(unnamed.addressResolved.load(), 0);
}

TEST(Resolver, RequestBeingLookedUpIsNotExpired)
{
    Recorder gone, other;
    Fixture f;
    f.sys->SetName("slow.test", Set({"192.0.2.9"}));
    f.sys->SetName("other.test", Set({"192.0.2.10"}));
    f.sys->CloseGate();
    ASSERT_TRUE(f.resolver->ResolveName("slow.test", &gone));
    ASSERT_TRUE(testwait::waitUntil([&] { return f.sys->InFlight() == 1; }, kWait));
    // The only callback leaves while its lookup runs, and the idle time
    // passes: a second worker's expiry must keep the request.
    ASSERT_TRUE(f.resolver->RemoveCallback(&gone));
    // 20000 ms is more than the 10000 ms idle time given to the constructor.
    f.sys->Advance(20000);
    ASSERT_TRUE(f.resolver->ResolveName("other.test", &other));
    // Two in flight shows that a second worker took other.test while slow.test was still in its
    // lookup. The count of 2 shows that the expiry kept slow.test.
    ASSERT_TRUE(testwait::waitUntil([&] { return f.sys->InFlight() == 2; }, kWait));
    EXPECT_EQ(f.resolver->GetRequestCount(), 2u);
    f.sys->OpenGate();
    ASSERT_TRUE(testwait::waitUntil([&] { return other.resolved == 1; }, kWait));
    // Once released, the slow lookup's result reaches no one, because gone was removed.
    EXPECT_EQ(gone.resolved.load(), 0);
    EXPECT_EQ(gone.references.load(), 0);
}

TEST(Resolver, ShutdownWithLookupsInFlight)
{
    Recorder recorder;
    Fixture f;
    f.sys->CloseGate();
    // All twelve gated requests share one recorder, so its reference count covers every one of
    // them.
    for (int i = 0; i < 12; ++i) {
        std::string host = "busy" + std::to_string(i) + ".test";
        f.sys->SetName(host, Set({"192.0.2.1"}));
        ASSERT_TRUE(f.resolver->ResolveName(host, &recorder));
    }
    ASSERT_TRUE(testwait::waitUntil([&] { return f.sys->InFlight() >= 2; }, kWait));
    FakeSys* sys = f.sys;
    // reset joins the workers, and a worker blocked in LookupName returns only once the gate
    // opens. Another thread therefore opens it after 50 ms, while reset is waiting.
    std::thread opener([sys] {
        std::this_thread::sleep_for(50ms);
        sys->OpenGate();
    });
    // Joins every worker, including those still in a lookup, and drops
    // every reference the requests held.
    f.resolver.reset();
    opener.join();
    EXPECT_EQ(recorder.references.load(), 0);
}

class Owner : public CResolverClientCallbackIface {
public:
    // Stores host names under a lock, since they may arrive from a thread other than the test's.
    void OnAddressResolved(const ADDRESS&, const std::string& host) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        names.push_back(host);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return names.size();
    }
    std::mutex m_mutex;
    std::vector<std::string> names;
};

TEST(ResolverClient, ForwardsToItsOwnerUntilDestroyed)
{
    Owner owner;
    Fixture f;
    f.sys->SetHost("192.0.2.5", "client.test");
    auto client = std::make_unique<CResolverClient>(f.resolver.get(), &owner);
    ASSERT_TRUE(client->ResolveAddress(ADDRESS("192.0.2.5")));
    ASSERT_TRUE(testwait::waitUntil([&] { return owner.Count() == 1; }, kWait));
    EXPECT_EQ(owner.names[0], "client.test");

    // Pending when the client goes: nothing reaches the owner afterwards.
    f.sys->CloseGate();
    f.sys->SetName("late.test", Set({"192.0.2.1"}));
    ASSERT_TRUE(client->ResolveName("late.test"));
    ASSERT_TRUE(testwait::waitUntil([&] { return f.sys->InFlight() == 1; }, kWait));
    // The client is destroyed while its name lookup is held at the gate, and only then is the gate
    // opened. The owner, declared before the fixture, outlives both.
    client.reset();
    f.sys->OpenGate();

    // With a null resolver, the name requests return false.
    CResolverClient detached(nullptr, &owner);
    EXPECT_FALSE(detached.ResolveName("x.test"));
    EXPECT_FALSE(detached.WatchName("x.test"));
}

} // namespace
