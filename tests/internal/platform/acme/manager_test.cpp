// The certificate manager: its host list and renewal rule, and whole orders,
// the cache, back-off and renewal against Debian's pebble authority.
#include "internal/platform/acme/manager.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/log/log.h"
#include "tests/support/command.h"
#include "tests/support/eventually.h"
#include "tests/support/pebble.h"
#include "tests/support/temp_dir.h"

namespace nabix::acme {
namespace {

using namespace std::chrono_literals;
using namespace pebbletest;
using testsupport::RunCommand;
using testsupport::TempDir;
using SysTime = std::chrono::system_clock::time_point;
using Answer = Result<std::shared_ptr<const http::Certificate>>;

TEST(AcmeManagerHostListTest, SplitsLowerCasesAndTrimsTheTrailingDot) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"nabix.test", {"nabix.test"}},
      {"  Nabix.TEST.   www.nabix.test  ", {"nabix.test", "www.nabix.test"}},
      {"a.test b.test.", {"a.test", "b.test"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHostList(c.in), c.out) << "'" << c.in << "'";
}

TEST(AcmeManagerPublicNameTest, OnlyNamesAPublicAuthorityIssuesForPass) {
  const std::string label63(63, 'a');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"nabix.test", true},
      {"www.nabix.test", true},
      {"a-b.nabix.test", true},
      {"xn--bcher-kva.example", true},
      {"1password.example", true},
      {"10.0.0.1.example", true},
      {label63 + ".test", true},
      {"localhost", false},
      {"app.localhost", false},
      {"127.0.0.1", false},
      {"10.0.0.1", false},
      {"2130706433", false},
      {"::1", false},
      {"[::1]", false},
      {"-a.test", false},
      {"a-.test", false},
      {"a.-b.test", false},
      {label63 + "a.test", false},
      {"a_b.test", false},
      {"a..test", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PublicHostName(c.name), c.ok) << "'" << c.name << "'";
}

TEST(AcmeManagerRenewalRuleTest, DueWhenBothMarginsAreCrossed) {
  const SysTime start = std::chrono::system_clock::from_time_t(1'700'000'000);
  const auto day = std::chrono::hours(24);
  struct Case {
    std::chrono::seconds lifetime;
    std::chrono::seconds age;
    bool due;
  } cases[] = {
      {90 * day, 0s, false},
      {90 * day, 59 * day, false},
      {90 * day, 60 * day, true},
      {90 * day, 89 * day, true},
      {7 * day, 0s, false},
      {7 * day, std::chrono::hours(111), false},
      {7 * day, std::chrono::hours(112), true},
      {45s, 0s, false},
      {45s, 29s, false},
      {45s, 30s, true},
      {45s, 50s, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenewalDue(start, start + c.lifetime, start + c.age), c.due)
        << "lifetime " << c.lifetime.count() << "s, age " << c.age.count() << "s";
  }
}

TEST(AcmeManagerTokensTest, KeyAuthorizationsArePublishedAndWithdrawn) {
  TempDir dir;
  Manager manager({.cache_dir = dir.File("letscache")});
  EXPECT_EQ(manager.KeyAuthorization("t1"), std::nullopt);
  manager.Publish("t1", "t1.thumb");
  manager.Publish("t2", "t2.thumb");
  EXPECT_EQ(manager.KeyAuthorization("t1"), "t1.thumb");
  EXPECT_EQ(manager.KeyAuthorization("t"), std::nullopt);
  manager.Unpublish("t1");
  EXPECT_EQ(manager.KeyAuthorization("t1"), std::nullopt);
  EXPECT_EQ(manager.KeyAuthorization("t2"), "t2.thumb");
}

// A wall clock the test moves forward.
struct TestClock {
  std::atomic<int64_t> offset_seconds{0};
  WallClock Function() {
    return
        [this] { return std::chrono::system_clock::now() + std::chrono::seconds(offset_seconds); };
  }
  void Advance(std::chrono::seconds by) { offset_seconds += by.count(); }
};

// The answer of one GetCertificate call; ready() once it was answered.
struct Asked {
  std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> future = promise->get_future();
  bool ready() const { return future.wait_for(0s) == std::future_status::ready; }
  // Bounded only so a failing test ends.
  Answer Wait() {
    if (future.wait_for(180s) != std::future_status::ready) return errors::New("never answered");
    return future.get();
  }
};

Asked Ask(Manager& manager, std::string_view name) {
  Asked asked;
  manager.GetCertificate(name, [p = asked.promise](Answer a) { p->set_value(std::move(a)); });
  return asked;
}

// pebble, with its challenge fetches answered by whichever manager is set.
class AcmeManagerPebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
    // pebble may still fetch a challenge after its manager is gone: the
    // lock keeps a fetch from reaching a manager being destroyed.
    pebble_.key_authorization = [this](const std::string& token) -> std::optional<std::string> {
      std::lock_guard lock(current_mu_);
      return current_ ? current_->KeyAuthorization(token) : std::nullopt;
    };
  }
  void TearDown() override { log::SetSinkForTesting({}); }

  // The logged lines holding `part`.
  std::vector<std::string> LogLines(std::string_view part) {
    std::lock_guard lock(log_mu_);
    std::vector<std::string> out;
    for (const auto& line : log_) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // The manager answering challenge fetches until it is destroyed.
  std::shared_ptr<Manager> NewManager(std::string hosts) {
    auto* m = new Manager(ManagerOptions{.client = pebble_.ClientOptions(),
                                         .cache_dir = cache_,
                                         .hosts = std::move(hosts),
                                         .email = "admin@nabix.test",
                                         .clock = clock_.Function()});
    {
      std::lock_guard lock(current_mu_);
      current_ = m;
    }
    return std::shared_ptr<Manager>(m, [this](Manager* gone) {
      {
        std::lock_guard lock(current_mu_);
        if (current_ == gone) current_ = nullptr;
      }
      delete gone;
    });
  }

  std::string CachedLeafSerial(const std::string& host) {
    const std::string text = testsupport::ReadText(cache_ + "/" + host);
    const size_t at = text.find("-----BEGIN CERTIFICATE-----");
    if (at == std::string::npos) return "";
    WriteFile(dir_.File("leaf.pem"), text.substr(at));
    return RunCommand("openssl x509 -noout -serial -in " + dir_.File("leaf.pem")).value_or("");
  }

  // Before pebble_, so they outlive its challenge listener.
  std::mutex current_mu_;  // guards current_
  Manager* current_ = nullptr;
  Pebble pebble_{Env{{"PEBBLE_WFE_NONCEREJECT", "0"}}};
  TempDir dir_;
  std::string cache_ = dir_.File("letscache");
  TestClock clock_;
  std::mutex log_mu_;  // guards log_
  std::vector<std::string> log_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(AcmeManagerPebbleTest, AFirstHandshakeOrdersAndLaterOnesAreAnsweredAtOnce) {
  ASSERT_TRUE(pebble_.Start());
  auto manager = NewManager("nabix.test www.nabix.test");
  Asked first = Ask(*manager, "nabix.test");
  Answer cert = first.Wait();
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  EXPECT_EQ(manager->OrdersStarted(), 1);
  for (const char* name : {"nabix.test", "NABIX.test."}) {
    Asked again = Ask(*manager, name);
    ASSERT_TRUE(again.ready()) << name;
    Answer a = again.Wait();
    ASSERT_TRUE(a.ok()) << name;
    EXPECT_EQ(a->get(), cert->get()) << name;
  }
  EXPECT_EQ(manager->OrdersStarted(), 1);
}

TEST_F(AcmeManagerPebbleTest, HTTPSServesTheOrderedChainAndRefusesOtherNames) {
  ASSERT_TRUE(pebble_.Start());
  auto manager = NewManager("nabix.test");
  http::App app;  // after the manager: its source must outlive the App
  app.get("/health", [](http::Context& c) { c.text(200, "ok"); });
  Error err = app.start_tls("127.0.0.1:0", {.certificates = manager->Source()});
  ASSERT_TRUE(err.ok()) << err.message();
  WriteFile(dir_.File("root.pem"), pebble_.Management("/roots/0"));
  auto get = [&](const std::string& host) {
    const std::string port = std::to_string(app.tls_port());
    return RunCommand("curl -sS --max-time 120 --cacert " + dir_.File("root.pem") + " --resolve " +
                      host + ":" + port + ":127.0.0.1 https://" + host + ":" + port +
                      "/health 2>/dev/null");
  };
  EXPECT_EQ(get("nabix.test"), "ok");
  EXPECT_EQ(get("other.test"), std::nullopt);
  EXPECT_EQ(manager->OrdersStarted(), 1);
  app.shutdown(5s);
}

TEST_F(AcmeManagerPebbleTest, ConcurrentAsksForOneNameMakeOneOrder) {
  ASSERT_TRUE(pebble_.Start());
  auto manager = NewManager("");
  std::vector<Asked> asked(8);
  std::vector<std::thread> threads;
  for (auto& a : asked) {
    threads.emplace_back([&] {
      manager->GetCertificate("nabix.test",
                              [p = a.promise](Answer r) { p->set_value(std::move(r)); });
    });
  }
  for (auto& t : threads) t.join();
  const http::Certificate* first = nullptr;
  for (auto& a : asked) {
    Answer r = a.Wait();
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (!first) first = r->get();
    EXPECT_EQ(r->get(), first);
  }
  EXPECT_EQ(manager->OrdersStarted(), 1);
}

TEST_F(AcmeManagerPebbleTest, NamesOutsideTheListFailAtOnceWithoutAnOrder) {
  // Not started: an order would fail, but none may be tried.
  struct Case {
    std::string hosts, name;
  } cases[] = {
      {"nabix.test", "other.test"},
      {"nabix.test", "www.nabix.test"},
      {"nabix.test", ""},
      {"", "../x"},
      {"", "a/b"},
      {"", "a..b"},
      // With an empty list, names no public authority issues for.
      {"", "localhost"},
      {"", "LocalHost."},
      {"", "app.localhost"},
      {"", "127.0.0.1"},
      {"", "10.0.0.1."},
      {"", "-a.test"},
      {"", "a-.test"},
      {"", std::string(64, 'a') + ".test"},
  };
  for (const Case& c : cases) {
    auto manager = NewManager(c.hosts);
    Asked asked = Ask(*manager, c.name);
    ASSERT_TRUE(asked.ready()) << c.name;
    EXPECT_FALSE(asked.Wait().ok()) << c.name;
    EXPECT_EQ(manager->OrdersStarted(), 0) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/other.test"));
}

TEST_F(AcmeManagerPebbleTest, TheCacheHoldsKeysPrivatelyAndServesARestartWithoutTheAuthority) {
  ASSERT_TRUE(pebble_.Start());
  const http::Certificate* served = nullptr;
  {
    auto manager = NewManager("nabix.test");
    Answer cert = Ask(*manager, "nabix.test").Wait();
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    served = cert->get();
  }
  EXPECT_EQ(ModeOf(cache_), 0700u);
  EXPECT_EQ(ModeOf(cache_ + "/acme_account+key"), 0600u);
  EXPECT_EQ(ModeOf(cache_ + "/nabix.test"), 0600u);
  const std::string account_key = testsupport::ReadText(cache_ + "/acme_account+key");
  EXPECT_TRUE(account_key.starts_with("-----BEGIN PRIVATE KEY-----"));
  const std::string cached = testsupport::ReadText(cache_ + "/nabix.test");
  EXPECT_TRUE(cached.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_NE(cached.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(cached.find(account_key), std::string::npos);  // the certificate has its own key
  // Only the two files: temporary files are renamed away.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache_), {}), 2);

  pebble_.Stop();
  auto restarted = NewManager("nabix.test");
  Asked asked = Ask(*restarted, "nabix.test");
  ASSERT_TRUE(asked.ready());
  Answer again = asked.Wait();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_NE(again->get(), served);  // parsed anew from the file
  EXPECT_EQ(restarted->OrdersStarted(), 0);
  EXPECT_EQ(testsupport::ReadText(cache_ + "/nabix.test"), cached);
  EXPECT_EQ(testsupport::ReadText(cache_ + "/acme_account+key"), account_key);
}

std::optional<SysTime> ModifiedAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
}

constexpr auto kDay = std::chrono::hours(24);

TEST_F(AcmeManagerPebbleTest, WithAnEmptyListAnIdleNameIsNotRenewedAndLeavesTheCache) {
  // Due for renewal after about 27 days.
  pebble_.certificate_validity = 40 * kDay;
  ASSERT_TRUE(pebble_.Start());
  auto manager = NewManager("");
  for (const char* host : {"nabix.test", "www.nabix.test"}) {
    ASSERT_TRUE(Ask(*manager, host).Wait().ok()) << host;
  }
  const std::string first_serial = CachedLeafSerial("nabix.test");
  ASSERT_FALSE(first_serial.empty());

  clock_.Advance(20 * kDay);
  Asked seen = Ask(*manager, "nabix.test");
  ASSERT_TRUE(seen.ready());
  ASSERT_TRUE(seen.Wait().ok());
  // The handshake is on the file, for a restart.
  const auto at = ModifiedAt(cache_ + "/nabix.test");
  ASSERT_TRUE(at.has_value());
  EXPECT_LT(std::chrono::abs(*at - clock_.Function()()), std::chrono::minutes(5));

  // www.nabix.test was last asked for 31 days ago, nabix.test 11 days ago.
  clock_.Advance(11 * kDay);
  manager->Wake();
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return !std::filesystem::exists(cache_ + "/www.nabix.test") &&
               CachedLeafSerial("nabix.test") != first_serial;
      },
      120s));
  // A renewed certificate is due again at once this far ahead.
  clock_.offset_seconds = 0;
  manager->Wake();
  EXPECT_TRUE(Ask(*manager, "nabix.test").ready());
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/www.nabix.test"));
  EXPECT_EQ(LogLines("Renewal for www.nabix.test").size(), 0u);
  EXPECT_EQ(LogLines("Not renewing www.nabix.test").size(), 1u);
  EXPECT_EQ(LogLines("Not renewing nabix.test").size(), 0u);
}

TEST_F(AcmeManagerPebbleTest, WithAnEmptyListARestartRemovesOnlyTheFilesOfIdleNames) {
  ASSERT_TRUE(pebble_.Start());
  {
    auto manager = NewManager("");
    for (const char* host : {"nabix.test", "www.nabix.test"}) {
      ASSERT_TRUE(Ask(*manager, host).Wait().ok()) << host;
    }
    clock_.Advance(20 * kDay);
    ASSERT_TRUE(Ask(*manager, "nabix.test").Wait().ok());
  }
  pebble_.Stop();
  clock_.Advance(11 * kDay);
  {
    // A listed name is kept whatever its clients do.
    auto listed = NewManager("www.nabix.test");
    EXPECT_TRUE(std::filesystem::exists(cache_ + "/www.nabix.test"));
  }
  auto restarted = NewManager("");
  EXPECT_FALSE(std::filesystem::exists(cache_ + "/www.nabix.test"));
  EXPECT_TRUE(std::filesystem::exists(cache_ + "/acme_account+key"));
  Answer kept = Ask(*restarted, "nabix.test").Wait();
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(restarted->OrdersStarted(), 0);
}

TEST_F(AcmeManagerPebbleTest, ABadCachedCertificateIsOrderedAgain) {
  ASSERT_TRUE(pebble_.Start());
  std::string good;
  {
    auto manager = NewManager("");
    for (const char* host : {"nabix.test", "www.nabix.test"}) {
      ASSERT_TRUE(Ask(*manager, host).Wait().ok()) << host;
    }
    good = testsupport::ReadText(cache_ + "/nabix.test");
  }
  const std::string other = testsupport::ReadText(cache_ + "/www.nabix.test");
  const size_t chain_at = good.find("-----BEGIN CERTIFICATE-----");
  const size_t other_chain_at = other.find("-----BEGIN CERTIFICATE-----");
  struct Case {
    std::string name, file;
    int64_t clock_offset_days;
  } cases[] = {
      {"garbage", "not a certificate", 0},
      {"a key without a chain", good.substr(0, chain_at), 0},
      {"another name's certificate", other, 0},
      {"another certificate's key", other.substr(0, other_chain_at) + good.substr(chain_at), 0},
      {"expired", good, 6 * 366},  // past pebble's five years
  };
  for (const Case& c : cases) {
    WriteFile(cache_ + "/nabix.test", c.file);
    clock_.offset_seconds = c.clock_offset_days * 86400;
    auto manager = NewManager("nabix.test");
    Answer cert = Ask(*manager, "nabix.test").Wait();
    EXPECT_TRUE(cert.ok()) << c.name << ": " << cert.error().message();
    if (c.clock_offset_days == 0) {
      EXPECT_EQ(manager->OrdersStarted(), 1) << c.name;
    } else {
      // So far ahead, the new certificate is due for renewal at once too.
      EXPECT_GE(manager->OrdersStarted(), 1) << c.name;
    }
    EXPECT_NE(testsupport::ReadText(cache_ + "/nabix.test"), c.file) << c.name;
  }
}

TEST_F(AcmeManagerPebbleTest, AFailedOrderBacksOffAndOtherNamesGoOn) {
  ASSERT_TRUE(pebble_.Start());
  ASSERT_TRUE(pebble_.AddA("fail.test", "127.0.0.2"));
  auto manager = NewManager("");
  Answer failed = Ask(*manager, "fail.test").Wait();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(manager->OrdersStarted(), 1);

  // Each step: how far the clock moves, then whether a new order is made.
  struct Step {
    std::chrono::seconds advance;
    int orders_after;
  } steps[] = {
      {0s, 1},    // within the first minute: at once, no order
      {59s, 1},   //
      {2s, 2},    // past one minute: ordered again, fails again
      {61s, 2},   // now two minutes
      {60s, 3},   //
      {239s, 3},  // then four
      {2s, 4},
  };
  for (const Step& s : steps) {
    clock_.Advance(s.advance);
    Asked asked = Ask(*manager, "fail.test");
    EXPECT_FALSE(asked.Wait().ok());
    EXPECT_EQ(manager->OrdersStarted(), s.orders_after) << "after +" << s.advance.count() << "s";
  }
  Answer good = Ask(*manager, "nabix.test").Wait();
  EXPECT_TRUE(good.ok()) << good.error().message();
  // Each failed order is logged once, with the authority's problem.
  const auto lines = LogLines("fail.test failed");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("urn:ietf:params:acme:error:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("next try in 60s"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("next try in 120s"), std::string::npos) << lines[1];
}

TEST_F(AcmeManagerPebbleTest, AShortLivedCertificateIsRenewedWhileTheOldOneIsServed) {
  pebble_.certificate_validity = 45s;
  ASSERT_TRUE(pebble_.Start());
  auto manager = NewManager("nabix.test");
  Answer first = Ask(*manager, "nabix.test").Wait();
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string first_serial = CachedLeafSerial("nabix.test");
  ASSERT_FALSE(first_serial.empty());

  clock_.Advance(31s);  // past two thirds of 45 s
  manager->Wake();
  // Every ask is answered at once, with the old certificate until the new is in.
  const http::Certificate* served = first->get();
  bool always_at_once = true;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        Asked asked = Ask(*manager, "nabix.test");
        if (!asked.ready()) always_at_once = false;
        Answer a = asked.Wait();
        if (!a.ok()) return false;
        served = a->get();
        return served != first->get();
      },
      120s));
  EXPECT_TRUE(always_at_once);
  clock_.offset_seconds = 0;  // the new certificate is not due yet
  EXPECT_NE(served, first->get());
  EXPECT_TRUE(Ask(*manager, "nabix.test").ready());
  EXPECT_NE(CachedLeafSerial("nabix.test"), first_serial);
  EXPECT_GE(manager->OrdersStarted(), 2);
}

TEST_F(AcmeManagerPebbleTest, AFailedRenewalKeepsTheOldCertificateAndBacksOff) {
  pebble_.certificate_validity = 45s;
  ASSERT_TRUE(pebble_.Start());
  auto manager = NewManager("nabix.test");
  Answer first = Ask(*manager, "nabix.test").Wait();
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string cached = testsupport::ReadText(cache_ + "/nabix.test");
  pebble_.Stop();

  clock_.Advance(31s);
  manager->Wake();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return LogLines("Renewal for nabix.test failed").size() == 1; }, 120s));
  EXPECT_EQ(manager->OrdersStarted(), 2);
  Asked asked = Ask(*manager, "nabix.test");
  ASSERT_TRUE(asked.ready());
  EXPECT_EQ(asked.Wait().value_or(nullptr).get(), first->get());
  EXPECT_EQ(testsupport::ReadText(cache_ + "/nabix.test"), cached);

  clock_.Advance(61s);  // past the first back-off
  manager->Wake();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return LogLines("Renewal for nabix.test failed").size() == 2; }, 120s));
  EXPECT_EQ(manager->OrdersStarted(), 3);
  const auto lines = LogLines("Renewal for nabix.test failed");
  EXPECT_NE(lines[0].find("next try in 60s"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("next try in 120s"), std::string::npos) << lines[1];
}

TEST_F(AcmeManagerPebbleTest, StopAbandonsAnOrderInFlight) {
  // Shared: pebble may fetch again after the test's locals are gone.
  struct Fetched {
    std::promise<void> first;
    std::atomic<bool> once{false};
  };
  auto fetched = std::make_shared<Fetched>();
  std::future<void> first_fetch = fetched->first.get_future();
  pebble_.on_fetch = [fetched] {
    if (!fetched->once.exchange(true)) fetched->first.set_value();
  };
  ASSERT_TRUE(pebble_.Start());
  auto manager = NewManager("");
  Asked asked = Ask(*manager, "nabix.test");
  ASSERT_EQ(first_fetch.wait_for(180s), std::future_status::ready);
  manager->Stop();
  ASSERT_TRUE(asked.ready());
  // Answered either way; after Stop no new order starts.
  asked.Wait();
  Asked late = Ask(*manager, "www.nabix.test");
  ASSERT_TRUE(late.ready());
  EXPECT_FALSE(late.Wait().ok());
  EXPECT_EQ(manager->OrdersStarted(), 1);
}

}  // namespace
}  // namespace nabix::acme
