#pragma once

// What both drivers need to run the subscriber and to be destroyed while
// their threadRun() is still going.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/driver_state.h"

// The life of a driver's threadRun(). threadRun() runs on a thread of the
// host's, not on one the driver owns, so the driver cannot join it: the
// destructor instead asks everything to stop and waits until threadRun() has
// said it is leaving.
class DriverRun {
public:
    // Marks threadRun() as running for its lifetime. Its destructor must be
    // the last thing threadRun() does with the driver.
    class Scope {
    public:
        explicit Scope(DriverRun& run);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        DriverRun& m_run;
    };

    bool stopping() const { return m_stop.requested(); }
    // Sleeps up to `timeout`, cut short by a stop; true once stopping.
    bool waitForStop(std::chrono::milliseconds timeout) { return m_stop.waitFor(timeout); }
    StopSignal& stopSignal() { return m_stop; }

    // The thread the subscriber runs on, recorded by threadRun() while that
    // thread lives, so that a stop reaches exactly this driver's run.
    void setSubscriberThread(std::thread::id id);

    // Requests the stop and waits until threadRun() has returned (at once
    // when it is not running). Every poll period it calls `endSubscriber` with
    // the subscription thread, since a stop that reaches the subscriber before
    // its run has begun is lost. Past `reportAfter` it says so on standard
    // error once and goes on waiting: the driver must not go away under its
    // own threads.
    void stopAndWait(const std::function<void(std::thread::id)>& endSubscriber,
                     std::chrono::milliseconds poll = std::chrono::milliseconds(50),
                     std::chrono::milliseconds reportAfter = std::chrono::seconds(10));

    // The threads of a driver's run: starts the subscription thread (recorded
    // for stops) and then the publish thread, and joins both in that order.
    void runThreads(const std::function<void()>& subscription,
                    const std::function<void()>& publish);

private:
    StopSignal m_stop;
    std::mutex m_mutex;
    std::condition_variable m_left;
    int m_running = 0;
    std::thread::id m_subscriber;
};

// Ends the subscriber run on `thread`, if one is live there.
void endSubscriberRun(std::thread::id thread);

// How a subscriber run ended.
struct SubscriberResult {
    int code = 0;        // the subscriber's result
    bool denied = false; // the broker denied every subscription
};

// An argument vector for the client library's entries, whose parsers may
// write into their arguments: each argument is a writable copy of its own,
// argv() ends with a null pointer.
class WritableArgs {
public:
    explicit WritableArgs(const std::vector<std::string>& args);
    int argc() const { return static_cast<int>(m_storage.size()); }
    char** argv() { return m_argv.data(); }

private:
    std::vector<std::vector<char>> m_storage;
    std::vector<char*> m_argv;
};

// One subscriber run with `args` (program name first) and the device context
// `pdev`, at most `perRequest` filters in one SUBSCRIBE (0: no limit). Each
// argument is handed over as its own writable string, no shell and no quoting
// involved. A vector with a NUL in an argument is not run (it would reach the
// client shortened): a line names the option, result 1.
SubscriberResult runSubscriber(const std::vector<std::string>& args, void* pdev,
                               size_t perRequest = 0);

// The "SubPerRequest" setting: the most filters one SUBSCRIBE may carry, a
// whole number from 1; `fallback` (0: no limit) when not set, and with a line
// when it is no such number.
size_t readSubPerRequest(const std::string& settings, size_t fallback);

// The tokens of an "AdditionPubArgs" setting as the publisher program reads
// them from its command line, where they go as written.
std::vector<std::string> publisherExtraArgs(const std::string& setting);

// The option whose value (or the argument itself, when it follows none)
// holds a NUL; empty when none does.
std::string optionWithNul(const std::vector<std::string>& args);

// Whether the subscriber takes `filter` as a subscription: not empty, UTF-8,
// no NUL, "+" and "#" only as whole levels and "#" only last; a shared
// "$share/GROUP/FILTER" with a GROUP free of wildcards and a FILTER.
bool subscribableFilter(const std::string& filter);

// The state a driver shows for a run whose subscriptions were all denied: the
// failure code of a SUBACK.
constexpr int kSubscriptionDenied = 128;

// The line a driver prints for such a run, with the topics it asked for.
std::string deniedLine(const std::vector<std::string>& topics);

// `args` as they may be printed: the value of every -P or --pw is ****, and so
// is the password in the URL of every -L or --url (mqtt://user:****@host/t).
std::vector<std::string> hideSecrets(std::vector<std::string> args);

// Every argument followed by one space, then a line end, secrets hidden.
std::string showArguments(const std::vector<std::string>& args);

// Arguments as written on a command line (each preceded by a space), as they
// may be printed: unchanged when they hold no secret, else rebuilt from the
// arguments the started program reads from them, with the secrets hidden.
std::string showCommandArguments(const std::string& text);
