// The Common driver end to end through the plug-in: subscription from the
// device's variables, state reporting, retries, refusals, TLS, publishing.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "support/broker.h"
#include "support/capture.h"
#include "support/fake_broker.h"
#include "support/mqtt_probe.h"
#include "test_driver_support.h"

namespace {

using namespace std::chrono_literals;
using kro::host::DvcVariable;
using kro::host::VarSpec;
using kro::test::Broker;
using kro::test::Capture;
using kro::test::commonSettings;
using kro::test::DriverDir;
using kro::test::Plugin;
using kro::test::Probe;
using kro::test::RunningDriver;
using kro::test::StateLog;
using kro::test::waitUntil;

constexpr const char* kFactory = "libTlsMqttDriver_loadDriver";

std::string value(const std::shared_ptr<DvcVariable>& var) {
    return var->value();
}

// Publishes until `arrived` holds: the driver's SUBSCRIBE may still be on its
// way when its connection has been accepted.
template <typename Pred>
bool publishUntil(int port, const std::string& topic, const std::string& payload, Pred arrived) {
    return waitUntil(
        [&] {
            if (arrived())
                return true;
            kro::test::publish(port, topic, payload);
            return waitUntil(arrived, 300ms);
        },
        15s);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The prefix of `values` of length `expected.size()`.
std::vector<int> head(std::vector<int> values, size_t n) {
    if (values.size() > n)
        values.resize(n);
    return values;
}

TEST(DriverCommon, PlainBridgesDeviceVariablesBothWays) {
    Broker broker;
    DriverDir dir;
    StateLog log;
    Plugin plugin;
    kro::host::DeviceManager dm;
    kro::host::Device* dev = dm.addDevice("dev1");
    auto a = dev->addVariable(VarSpec{"A", 4, "SubVariable", "a/b", "old"});
    auto b = dev->addVariable(VarSpec{"B", 8, "SubVariable", "c", ""});
    auto t = dev->addVariable(VarSpec{"T", 16, "SubTopic", "", ""});
    // Refused by the library, and a location that is no pointer: left out, the
    // rest subscribed.
    dev->addVariable(VarSpec{"X", 8, "SubVariable", "x+y|a/b#c", ""});
    auto p = dev->addVariable(VarSpec{"P", 32, "PubVariable", "out/p", ""});
    auto l = dev->addVariable(VarSpec{"L", 2 << 20, "PubVariable", "out/l", ""});
    const std::string port = std::to_string(broker.port());

    Capture out(Capture::Stream::Out);
    RunningDriver driver(
        plugin, kFactory, &dm,
        commonSettings({{"DeviceId", "dev1"}, {"host", "127.0.0.1"}, {"port", port}}));
    ASSERT_TRUE(log.waitFor("dev1.substate", 0));

    // A message on c lands in every "SubVariable" and its topic in "SubTopic".
    ASSERT_TRUE(publishUntil(broker.port(), "c", "42", [&] { return value(a) == "42"; }));
    EXPECT_EQ(value(b), "42");
    EXPECT_EQ(value(t), "c");
    // Too long for A: A keeps its value, the others are written.
    ASSERT_TRUE(kro::test::publish(broker.port(), "a/b", "12345"));
    ASSERT_TRUE(waitUntil([&] { return value(b) == "12345"; }));
    EXPECT_EQ(value(a), "42");
    EXPECT_EQ(value(t), "a/b");

    // Publishing a posted "PubVariable", plain and retained.
    Probe probe({kro::test::plainConnection(broker.port()), {"out/p", "out/l"}, 0});
    ASSERT_TRUE(probe.waitConnected(10s));
    p->setStrValue("hello world", true);
    driver->postData(p);
    ASSERT_TRUE(probe.waitFor(1, 10s));
    EXPECT_EQ(probe.messages()[0].payload, "hello world");
    ASSERT_TRUE(log.waitFor("pubstate", 0));
    p->setStrValue("kept --retain", true);
    driver->postData(p);
    ASSERT_TRUE(probe.waitFor(2, 10s));
    EXPECT_EQ(probe.messages()[1].payload, "kept");
    ASSERT_TRUE(log.waitFor("pubstate", 0, 10s, 2));
    Probe late({kro::test::plainConnection(broker.port()), {"out/p"}, 0});
    ASSERT_TRUE(late.waitFor(1, 10s));
    EXPECT_EQ(late.messages()[0].payload, "kept");
    EXPECT_TRUE(late.messages()[0].retain);
    // Too long for a command line: on the publisher's standard input, whole.
    const std::string big = kro::test::everyByteValue(1 << 20);
    l->setStrValue(big.c_str(), true);
    driver->postData(l);
    ASSERT_TRUE(probe.waitFor(3, 10s));
    EXPECT_TRUE(probe.messages()[2].payload == big);

    EXPECT_LT(driver.destroy(), 3s);
    const std::string printed = out.take();

    EXPECT_TRUE(contains(printed, "mqttclinet_sub -h 127.0.0.1 -p " + port + " -t a/b -t c \n"))
        << printed;
    EXPECT_TRUE(contains(printed, "the size of variable 4 is less than result 5\n")) << printed;
    EXPECT_TRUE(contains(printed, "./Debug/mosquitto_pub.exe -h 127.0.0.1 -p " + port +
                                      " -t out/p -m \"hello world\"\n"))
        << printed;
    EXPECT_TRUE(contains(printed, " -t out/p -m \"kept\" -r\n")) << printed;
    EXPECT_TRUE(contains(printed, " -t out/l -s (message: 1048576 bytes on standard input)\n"));
    const std::string refused = "[kro error]invalid topic filter \"x+y\" of variable X: left out "
                                "of the subscription\n[kro error]invalid field location \"a/b#c\" "
                                "of variable X: left out of the subscription\n";
    EXPECT_EQ(printed.find("[kro error]"), printed.find(refused)) << printed;
    EXPECT_EQ(printed.rfind("[kro error]"), printed.find(refused) + refused.find("[kro", 1));
    EXPECT_EQ(head(log.ints("substate"), 3), (std::vector<int>{100, 101, 0}));
    EXPECT_EQ(head(log.ints("dev1.substate"), 3), (std::vector<int>{100, 101, 0}));
    EXPECT_EQ(log.ints("pubstate"), (std::vector<int>{101, 0, 101, 0, 101, 0}));
}

TEST(DriverCommon, NoTopicIsRetriedUntilTheDeviceHasOne) {
    Broker broker;
    DriverDir dir;
    StateLog log;
    Plugin plugin;
    kro::host::DeviceManager dm;
    kro::host::Device* dev = dm.addDevice("dev1");
    // Neither an empty address nor another address type gives a topic.
    dev->addVariable(VarSpec{"E", 8, "SubVariable", "", ""});
    dev->addVariable(VarSpec{"P", 8, "PubVariable", "out/p", ""});
    const std::string port = std::to_string(broker.port());

    Capture out(Capture::Stream::Out);
    RunningDriver driver(
        plugin, kFactory, &dm,
        commonSettings({{"DeviceId", "dev1"}, {"host", "127.0.0.1"}, {"port", port}}));
    ASSERT_TRUE(log.waitFor("dev1.substate", 105));
    auto late = dev->addVariable(VarSpec{"L", 8, "SubVariable", "late/t", ""});
    ASSERT_TRUE(log.waitFor("dev1.substate", 0));
    ASSERT_TRUE(publishUntil(broker.port(), "late/t", "x", [&] { return value(late) == "x"; }));
    EXPECT_LT(driver.destroy(), 3s);
    const std::string printed = out.take();

    EXPECT_TRUE(contains(printed, "[kro info]mqtt subscribe stopped, no topic or host or port.\n"))
        << printed;
    EXPECT_TRUE(contains(printed, "mqttclinet_sub -h 127.0.0.1 -p " + port + " -t late/t \n"))
        << printed;
    EXPECT_EQ(head(log.ints("dev1.substate"), 4), (std::vector<int>{100, 105, 101, 0}));
    EXPECT_EQ(head(log.ints("substate"), 4), (std::vector<int>{100, 105, 101, 0}));
}

// A run that ends with 0 (here -E from the extra arguments: right after the
// SUBACK) ends the subscription for good; publishing goes on.
TEST(DriverCommon, RunEndingWithZeroEndsTheSubscription) {
    Broker broker;
    DriverDir dir;
    StateLog log;
    Plugin plugin;
    kro::host::DeviceManager dm;
    kro::host::Device* dev = dm.addDevice("dev1");
    dev->addVariable(VarSpec{"A", 8, "SubVariable", "a", ""});
    auto p = dev->addVariable(VarSpec{"P", 8, "PubVariable", "out/p", ""});
    const std::string port = std::to_string(broker.port());

    Capture out(Capture::Stream::Out);
    RunningDriver driver(plugin, kFactory, &dm,
                         commonSettings({{"DeviceId", "dev1"},
                                         {"host", "127.0.0.1"},
                                         {"port", port},
                                         {"AdditionSubArgs", "-E -q 1"}}));
    ASSERT_TRUE(log.waitFor("dev1.substate", 0));
    ASSERT_TRUE(waitUntil([&] { return contains(broker.log(), "disconnected"); }));
    // A further attempt would begin five seconds after the run's end.
    std::this_thread::sleep_for(5500ms);
    Probe probe({kro::test::plainConnection(broker.port()), {"out/p"}, 0});
    ASSERT_TRUE(probe.waitConnected(10s));
    p->setStrValue("on", true);
    driver->postData(p);
    ASSERT_TRUE(probe.waitFor(1, 10s));
    EXPECT_LT(driver.destroy(), 3s);
    const std::string printed = out.take();

    EXPECT_TRUE(contains(printed, "mqttclinet_sub -h 127.0.0.1 -p " + port + " -t a -E -q 1 \n" +
                                      "[kro info]mqtt subscribe started.\n"))
        << printed;
    EXPECT_EQ(log.ints("dev1.substate"), (std::vector<int>{100, 101, 0}));
}

struct IncompleteCase {
    const char* name;
    const char* deviceId; // the settings' device
    const char* host;     // nullptr: none
    bool port;
    const char* line = "[kro info]mqtt subscribe stopped, no topic or host or port.\n";
};
void PrintTo(const IncompleteCase& c, std::ostream* os) {
    *os << c.name;
}

class DriverCommonIncomplete : public ::testing::TestWithParam<IncompleteCase> {};

// Without a host, a port or a known device nothing is subscribed: state 105
// and the notice, and the driver still goes away at once when destroyed.
TEST_P(DriverCommonIncomplete, ReportsAndKeepsTrying) {
    const IncompleteCase& c = GetParam();
    DriverDir dir;
    StateLog log;
    Plugin plugin;
    kro::host::DeviceManager dm;
    dm.addDevice("dev1")->addVariable(VarSpec{"A", 8, "SubVariable", "a", ""});
    std::map<std::string, std::string> settings{{"DeviceId", c.deviceId}};
    if (c.host)
        settings["addr"] = c.host;
    if (c.port)
        settings["port"] = "1";

    Capture out(Capture::Stream::Out);
    RunningDriver driver(plugin, kFactory, &dm, commonSettings(settings));
    const std::string stateVar = std::string(c.deviceId) + ".substate";
    ASSERT_TRUE(log.waitFor(stateVar, 105));
    EXPECT_LT(driver.destroy(), 3s);
    EXPECT_EQ(out.take(), c.line);
    EXPECT_EQ(log.ints(stateVar), (std::vector<int>{100, 105}));
    EXPECT_EQ(log.ints("substate"), (std::vector<int>{100, 105}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverCommonIncomplete,
    ::testing::Values(IncompleteCase{"no_host", "dev1", nullptr, true},
                      IncompleteCase{"no_port", "dev1", "127.0.0.1", false},
                      IncompleteCase{"no_port_in_list", "dev1", "a,b", false},
                      IncompleteCase{"entry_without_port", "dev1", "a:1,b", false,
                                     "[kro info]mqtt subscribe stopped: broker "
                                     "entry \"b\" names no port and \"port\" "
                                     "is not set\n"},
                      IncompleteCase{"unknown_device", "nodev", "127.0.0.1", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Entries that all name their port need no "port": both sides connect (one in
// session mode, a list by processes); only a list says which broker is in use.
class DriverCommonEntryPorts : public ::testing::TestWithParam<bool> {};

TEST_P(DriverCommonEntryPorts, BothSidesConnect) {
    const bool list = GetParam();
    Broker broker;
    DriverDir dir;
    Plugin plugin;
    kro::host::DeviceManager dm;
    kro::host::Device* dev = dm.addDevice("dev1");
    auto in = dev->addVariable(VarSpec{"In", 8, "SubVariable", "in", ""});
    auto p = dev->addVariable(VarSpec{"P", 8, "PubVariable", "out", ""});
    const std::string entry = "127.0.0.1:" + std::to_string(broker.port());
    const std::string host = list ? entry + "," + entry : entry;
    Probe probe({kro::test::plainConnection(broker.port()), {"out"}, 0});
    ASSERT_TRUE(probe.waitConnected(10s));
    Capture out(Capture::Stream::Out);
    RunningDriver driver(
        plugin, kFactory, &dm,
        commonSettings({{"DeviceId", "dev1"}, {"host", host}, {"PubMode", list ? "" : "session"}}));
    ASSERT_TRUE(publishUntil(broker.port(), "in", "x", [&] { return value(in) == "x"; }));
    p->setStrValue("v", true);
    driver->postData(p);
    ASSERT_TRUE(probe.waitFor(1, 10s));
    EXPECT_LT(driver.destroy(), 3s);
    const std::string printed = out.take();
    EXPECT_TRUE(contains(printed, "mqttclinet_sub -h " + host + " -t in \n")) << printed;
    EXPECT_EQ(contains(printed, "[kro info]broker in use: " + entry + "\n"), list) << printed;
}
INSTANTIATE_TEST_SUITE_P(Hosts, DriverCommonEntryPorts, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "list" : "single"; });

TEST(DriverCommon, RefusalReachesTheStatesAndIsRetried) {
    Broker broker;
    DriverDir dir;
    StateLog log;
    Plugin plugin;
    kro::host::DeviceManager dm;
    dm.addDevice("dev1")->addVariable(VarSpec{"A", 8, "SubVariable", "a", ""});
    const std::string port = std::to_string(broker.authPort());

    Capture out(Capture::Stream::Out);
    RunningDriver driver(plugin, kFactory, &dm,
                         commonSettings({{"DeviceId", "dev1"},
                                         {"host", "127.0.0.1"},
                                         {"port", port},
                                         {"username", broker.user()},
                                         {"password", "wrong secret"}}));
    // The status callback's 5, then the run's own result 5, then a retry.
    ASSERT_TRUE(log.waitCount("dev1.substate", 7, 30s));
    EXPECT_LT(driver.destroy(), 3s);
    const std::string printed = out.take();

    EXPECT_EQ(head(log.ints("dev1.substate"), 7), (std::vector<int>{100, 101, 5, 5, 101, 5, 5}));
    EXPECT_EQ(head(log.ints("substate"), 7), (std::vector<int>{100, 101, 5, 5, 101, 5, 5}));
    EXPECT_TRUE(contains(printed, "mqttclinet_sub -h 127.0.0.1 -p " + port + " -u " +
                                      broker.user() + " -P **** -t a \n"))
        << printed;
    EXPECT_FALSE(contains(printed, "wrong secret")) << printed;
}

// Passwords in the extra arguments (a URL, --pw) still reach the broker on
// both sides, and no printed line shows them.
TEST(DriverCommon, ExtraPasswordsReachTheBrokerButNoPrintedLine) {
    Broker broker({"kro-user", "s3cret", ""});
    DriverDir dir;
    StateLog log;
    Plugin plugin;
    kro::host::DeviceManager dm;
    kro::host::Device* dev = dm.addDevice("dev1");
    dev->addVariable(VarSpec{"A", 8, "SubVariable", "a", ""});
    auto p = dev->addVariable(VarSpec{"P", 8, "PubVariable", "p", ""});
    const std::string port = std::to_string(broker.authPort());
    const std::string url = "mqtt://kro-user:s3cret@127.0.0.1:" + port + "/a";
    Capture out(Capture::Stream::Out);
    RunningDriver driver(plugin, kFactory, &dm,
                         commonSettings({{"DeviceId", "dev1"},
                                         {"host", "127.0.0.1"},
                                         {"port", port},
                                         {"AdditionSubArgs", "-L " + url},
                                         {"AdditionPubArgs", "-u kro-user --pw s3cret"}}));
    ASSERT_TRUE(log.waitFor("dev1.substate", 0));
    driver->postData(p);
    ASSERT_TRUE(log.waitFor("pubstate", 0));
    EXPECT_LT(driver.destroy(), 3s);
    const std::string printed = out.take();
    EXPECT_TRUE(contains(printed, " -L mqtt://kro-user:****@127.0.0.1:" + port + "/a \n"));
    EXPECT_TRUE(contains(printed, " -u kro-user --pw ****\n")) << printed;
    EXPECT_FALSE(contains(printed, "s3cret") || contains(printed, "[kro error]")) << printed;
}

TEST(DriverCommon, TlsWithClientCertificateFromTheSettings) {
    Broker broker;
    DriverDir dir;
    StateLog log;
    Plugin plugin;
    kro::host::DeviceManager dm;
    auto a = dm.addDevice("dev1")->addVariable(VarSpec{"A", 16, "SubVariable", "secure/t", ""});
    const auto& certs = broker.certs();

    Capture out(Capture::Stream::Out);
    RunningDriver driver(plugin, kFactory, &dm,
                         commonSettings({{"DeviceId", "dev1"},
                                         {"host", "127.0.0.1"},
                                         {"port", std::to_string(broker.mtlsPort())},
                                         {"cafile", certs.caCert},
                                         {"cert", certs.clientCert},
                                         {"key", certs.clientKey},
                                         {"clientid", "kro-tls-driver"},
                                         {"oneConnetTime", "30"}}));
    ASSERT_TRUE(log.waitFor("dev1.substate", 0));
    ASSERT_TRUE(
        publishUntil(broker.port(), "secure/t", "sealed", [&] { return value(a) == "sealed"; }));
    EXPECT_LT(driver.destroy(), 3s);
    const std::string printed = out.take();
    EXPECT_TRUE(
        contains(printed, "mqttclinet_sub -h 127.0.0.1 -p " + std::to_string(broker.mtlsPort()) +
                              " -i kro-tls-driver -k 30 --cafile " + certs.caCert + " --cert " +
                              certs.clientCert + " --key " + certs.clientKey + " -t secure/t \n"))
        << printed;
    EXPECT_FALSE(contains(printed, "can't find file")) << printed;
}

// "SubMatch": "topic" writes only the variables whose filters match; beside it
// a driver with any other "SubMatch" text bridges as ever.
TEST(DriverCommon, TopicModeWritesOnlyTheMatchingVariables) {
    Broker broker;
    DriverDir dir;
    StateLog log;
    Plugin plugin;
    kro::host::DeviceManager dm;
    struct Dev {
        const char* id;
        const char* match;
        const char* extra; // subscriptions no variable names
        std::vector<VarSpec> vars;
    };
    const std::vector<Dev> devs = {
        {"d1",
         "topic",
         "-t extra/#",
         {{"A", 8, "SubVariable", "room/+/temp", ""},
          {"B", 8, "SubVariable", "room/1/set|house/#", ""},
          {"TA", 16, "SubTopic", "room/+/temp", ""}}},
        {"d2",
         "topic",
         "-t #",
         {{"C", 8, "SubVariable", "", ""},
          {"D", 8, "SubVariable", "room/1/set", ""},
          {"T", 16, "SubTopic", "", ""}}},
        {"d3",
         "Topic",
         "-t house/#",
         {{"E", 8, "SubVariable", "room/#", ""}, {"TE", 16, "SubTopic", "", ""}}}};
    std::vector<std::shared_ptr<DvcVariable>> vars;
    std::vector<std::unique_ptr<RunningDriver>> drivers;
    Capture out(Capture::Stream::Out);
    for (const Dev& d : devs) {
        kro::host::Device* dev = dm.addDevice(d.id);
        for (const VarSpec& v : d.vars)
            vars.push_back(dev->addVariable(v));
        drivers.push_back(
            std::make_unique<RunningDriver>(plugin, kFactory, &dm,
                                            commonSettings({{"DeviceId", d.id},
                                                            {"host", "127.0.0.1"},
                                                            {"port", std::to_string(broker.port())},
                                                            {"SubMatch", d.match},
                                                            {"AdditionSubArgs", d.extra}})));
    }
    auto values = [&] {
        std::string all;
        for (const auto& v : vars)
            all += value(v) + ",";
        return all;
    };
    for (const Dev& d : devs)
        ASSERT_TRUE(log.waitFor(std::string(d.id) + ".substate", 0));
    const std::vector<std::array<const char*, 3>> steps = {
        // topic, payload, then A B TA  C D T  E TE
        {"room/1/temp", "20", "20,,room/1/temp,20,,room/1/temp,20,room/1/temp,"},
        {"room/1/set", "21", "20,21,room/1/temp,21,21,room/1/set,21,room/1/set,"},
        {"house/a/b", "5", "20,5,room/1/temp,5,21,house/a/b,5,house/a/b,"},
        {"extra/x", "1", "20,5,room/1/temp,1,21,extra/x,5,house/a/b,"},
        {"extra/x", "2", "20,5,room/1/temp,2,21,extra/x,5,house/a/b,"},
        {"extra/y", "3", "20,5,room/1/temp,3,21,extra/y,5,house/a/b,"},
        {"room/2/temp", "22", "22,5,room/2/temp,22,21,room/2/temp,22,room/2/temp,"}};
    ASSERT_TRUE(publishUntil(broker.port(), steps[0][0], steps[0][1],
                             [&] { return values() == steps[0][2]; }));
    for (const auto& [topic, payload, expected] : steps) {
        ASSERT_TRUE(kro::test::publish(broker.port(), topic, payload));
        EXPECT_TRUE(waitUntil([&] { return values() == expected; })) << topic << ": " << values();
    }
    drivers.clear();
    const std::string printed = out.take();
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = printed.find(part); at != std::string::npos;
             at = printed.find(part, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("[kro info]no variable for topic: "), 2u) << printed;
    EXPECT_EQ(count("[kro info]no variable for topic: extra/x\n"), 1u) << printed;
    EXPECT_EQ(count("[kro info]no variable for topic: extra/y\n"), 1u) << printed;
    EXPECT_EQ(count("[kro info]messages with no variable in this run: 3\n"), 1u) << printed;
}

// Variables taking fields of JSON payloads, by default (every variable from
// every payload) and in topic mode; the locations are not subscribed.
TEST(DriverCommon, LocationsTakeFieldsOfJsonPayloads) {
    Broker broker;
    DriverDir dir;
    StateLog log;
    Plugin plugin;
    kro::host::DeviceManager dm;
    const std::vector<std::pair<const char*, std::vector<VarSpec>>> devs = {
        {"", // default mode
         {{"P", 8, "SubVariable", "plant/press#/p", ""},
          {"U", 8, "SubVariable", "plant/press#/unit|plant/flow/##/unit", ""},
          {"W", 64, "SubVariable", "plant/kep", ""},
          {"S", 3, "SubVariable", "plant/kep#/values/[id=L1.P]/v", ""}}},
        {"topic",
         {{"P2", 8, "SubVariable", "plant/+#/p", ""},
          {"V2", 8, "SubVariable", "plant/kep#/values/[id=L1.P]/v", ""},
          {"F", 8, "SubVariable", "plant/flow#/q", ""}}}};
    std::vector<std::shared_ptr<DvcVariable>> vars;
    std::vector<std::unique_ptr<RunningDriver>> drivers;
    Capture out(Capture::Stream::Out);
    for (size_t d = 0; d < devs.size(); ++d) {
        const std::string id = "d" + std::to_string(d);
        kro::host::Device* dev = dm.addDevice(id);
        for (const VarSpec& v : devs[d].second)
            vars.push_back(dev->addVariable(v));
        drivers.push_back(
            std::make_unique<RunningDriver>(plugin, kFactory, &dm,
                                            commonSettings({{"DeviceId", id},
                                                            {"host", "127.0.0.1"},
                                                            {"port", std::to_string(broker.port())},
                                                            {"SubMatch", devs[d].first}})));
        ASSERT_TRUE(log.waitFor(id + ".substate", 0));
    }
    auto values = [&] {
        std::string all;
        for (const auto& v : vars)
            all += value(v) + ",";
        return all;
    };
    const std::vector<std::array<const char*, 3>> steps = {
        // topic, payload, then P U W S  P2 V2 F
        {"plant/press", R"({"p":3.250,"unit":"bar"})",
         R"(3.250,bar,{"p":3.250,"unit":"bar"},,3.250,,,)"},
        {"plant/kep", R"({"values":[{"id":"L1.P","v":4.5},{"id":"L1.P","v":5}]})",
         R"(3.250,bar,{"values":[{"id":"L1.P","v":4.5},{"id":"L1.P","v":5}]},4.5,3.250,4.5,,)"},
        {"plant/kep", R"({"values":[{"id":"L1.P","v":-0.5}], "p": "x"})",
         R"(x,bar,{"values":[{"id":"L1.P","v":-0.5}], "p": "x"},4.5,x,-0.5,,)"},
        {"plant/flow", "not json", "x,bar,not json,4.5,x,-0.5,,"},
        {"plant/flow", R"({"q":"123456789","unit":"l/s"})",
         R"(x,l/s,{"q":"123456789","unit":"l/s"},4.5,x,-0.5,,)"},
        {"plant/flow", R"({"q":"1 2"})", R"(x,l/s,{"q":"1 2"},4.5,x,-0.5,1 2,)"}};
    ASSERT_TRUE(publishUntil(broker.port(), steps[0][0], steps[0][1],
                             [&] { return values() == steps[0][2]; }));
    for (const auto& [topic, payload, expected] : steps) {
        ASSERT_TRUE(kro::test::publish(broker.port(), topic, payload));
        EXPECT_TRUE(waitUntil([&] { return values() == expected; })) << topic << ": " << values();
    }
    drivers.clear();
    const std::string printed = out.take();
    EXPECT_TRUE(contains(printed, " -t plant/press -t plant/press -t plant/flow/# -t plant/kep "
                                  "-t plant/kep"))
        << printed;
    for (const char* line :
         {"no field /p in the payload of topic plant/flow for variable P2\n",
          "no JSON in the payload of topic plant/flow for variable F\n",
          "no JSON in the payload of topic plant/flow for variable U\n",
          "no field /unit in the payload of topic plant/kep for variable U\n",
          "no field /values/[id=L1.P]/v in the payload of topic plant/press for variable S\n"})
        EXPECT_TRUE(contains(printed, std::string("[kro info]") + line)) << line << printed;
    EXPECT_FALSE(contains(printed, "for variable W")) << printed;
    // Once per topic and variable; the topic mode driver's misses: steps 2, 4 (two), 5, 6.
    const std::string once = "no field /p in the payload of topic plant/flow for variable P2";
    EXPECT_EQ(printed.find(once), printed.rfind(once)) << printed;
    EXPECT_TRUE(contains(printed, "[kro info]payloads without a variable's field in this run: 5\n"))
        << printed;
}

// Three drivers in topic mode in one share group split a stream, none lost or
// doubled; 4000 filters of 30 bytes (132000 bytes) go in three requests within
// 64 KiB, the fewest that fit, each topic once and in order.
TEST(DriverCommon, SharedSubscriptionSplitsTheStream) {
    Broker broker;
    DriverDir dir;
    Plugin plugin;
    kro::host::DeviceManager dm;
    std::mutex mutex;
    std::map<std::string, int> times, expected, writers; // by payload, by variable
    const int observer = kro::host::addObserver([&](const kro::host::Event& e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (e.kind == kro::host::Event::Kind::Variable && !e.value.empty())
            ++times[e.value], ++writers[e.name];
    });
    auto settings = [](const std::string& id, int port) {
        return commonSettings({{"DeviceId", id},
                               {"host", "127.0.0.1"},
                               {"port", std::to_string(port)},
                               {"SubMatch", "topic"}});
    };
    std::vector<std::unique_ptr<RunningDriver>> drivers;
    Capture out(Capture::Stream::Out);
    for (const std::string id : {"s1", "s2", "s3"}) {
        dm.addDevice(id)->addVariable(VarSpec{"V", 8, "SubVariable", "$share/g/s/#|$share/g", ""});
        drivers.push_back(
            std::make_unique<RunningDriver>(plugin, kFactory, &dm, settings(id, broker.port())));
    }
    ASSERT_TRUE(waitUntil([&] {
        const std::string log = broker.log();
        size_t n = 0;
        for (size_t at = 0; (at = log.find(" $share/g/s/#\n", at)) != std::string::npos; ++at)
            ++n;
        return n == 3;
    }));
    for (int i = 0; i < 90; ++i) {
        expected["m" + std::to_string(i)] = 1;
        ASSERT_TRUE(kro::test::publish(broker.port(), "s/x", "m" + std::to_string(i), 1));
    }
    auto seen = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::make_pair(times, writers.size());
    };
    waitUntil([&] { return seen().first.size() == 90; });
    std::this_thread::sleep_for(300ms); // a doubled message would show by now
    EXPECT_EQ(seen(), std::make_pair(expected, size_t{3}));
    drivers.clear();
    kro::host::removeObserver(observer);
    EXPECT_TRUE(contains(out.take(), "[kro error]invalid topic filter \"$share/g\" of variable V"));

    kro::test::FakeBroker fake({0, true, 0});
    std::vector<std::string> topics;
    for (int i = 0; i < 4000; ++i) {
        topics.push_back("many/" + std::to_string(i) + "/");
        topics.back().resize(30, 'x');
        dm.addDevice("many")->addVariable(
            VarSpec{"V" + std::to_string(i), 8, "SubVariable", topics.back(), ""});
    }
    RunningDriver driver(plugin, kFactory, &dm, settings("many", fake.port()));
    ASSERT_TRUE(fake.waitSubscriptions(3, 20s));
    std::vector<std::string> sent;
    for (const std::vector<std::string>& request : fake.subscriptions()) {
        EXPECT_LE(request.size() * 33 + 2 + 4, 65536u); // with the fixed header
        sent.insert(sent.end(), request.begin(), request.end());
    }
    EXPECT_EQ(fake.subscriptions().size(), 3u);
    EXPECT_TRUE(sent == topics);
}

} // namespace
