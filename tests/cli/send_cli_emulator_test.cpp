// The real pellucast-send against the real pellucast-emulator: the key file
// the emulator made, its CA, its token endpoint; a campaign where some
// devices are gone and the emulator fails on purpose. Each result line is
// held against what the emulator recorded and counted.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/send_cli_support.h"
#include "support/emulator_program.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

constexpr int kTotal = 3000;
bool Gone(int I) { return I % 500 == 0; }  // six devices the emulator does not know
std::string Token(int I) { return "d-" + std::to_string(I); }

class SendCLIEmulatorTest : public ::testing::Test {
 protected:
  // The emulator knowing every device of the campaign but the gone ones.
  void Start(const json& FileFaults) {
    std::string devices;
    for (int i = 1; i <= kTotal; ++i)
      if (!Gone(i)) devices += Token(i) + "\n";
    WriteFile(home.File("devices.txt"), devices);
    std::string faults;
    for (const auto& f : FileFaults) faults += f.dump() + "\n";
    WriteFile(home.File("faults.jsonl"), faults);
    emulator = std::make_unique<EmulatorProgram>(
        PELLUCAST_EMULATOR_BINARY,
        std::vector<std::string>{"--devices", home.File("devices.txt"), "--faults", home.File("faults.jsonl")});
  }
  SendOutcome Send(std::vector<std::string> More) const {
    std::string text;
    for (int i = 1; i <= kTotal; ++i)
      text += "{\"message\":{\"token\":\"" + Token(i) + "\",\"data\":{\"n\":\"" + std::to_string(i) + "\"}}}\n";
    WriteFile(home.File("campaign.jsonl"), text);
    std::vector<std::string> args{
        "--key-file",  emulator->KeyFile(),         "--fcm-url",          emulator->Base(),
        "--token-url", emulator->Base() + "/token", "--ca-file",          emulator->CAFile(),
        "--jsonl",     home.File("campaign.jsonl"), "--tokens-to-remove", home.File("remove.txt")};
    args.insert(args.end(), More.begin(), More.end());
    SendRunOptions o;
    o.Env = {{"HOME", home.Path().string()}, {"XDG_DATA_HOME", (home.Path() / "data").string()}};
    o.Cwd = home.Path().string();
    o.Bound = std::chrono::seconds(150);
    return RunSend(args, o);
  }
  // The emulator's send records by device token, in the order answered.
  std::map<std::string, std::vector<json>> SendsByToken() const {
    std::map<std::string, std::vector<json>> out;
    for (auto& s : emulator->Sends()) out[s["token"]].push_back(std::move(s));
    return out;
  }
  static std::string NameIn(const json& Record) {
    const json body = json::parse(Record["reply"]["body"].get<std::string>(), nullptr, false);
    return body.is_object() ? body.value("name", "") : "";
  }
  // Milliseconds since midnight of a record's time (2027-01-04T15:28:31.123Z).
  static long long Millis(const json& Time) {
    const std::string t = Time;
    return ((std::stoll(t.substr(11, 2)) * 60 + std::stoll(t.substr(14, 2))) * 60 + std::stoll(t.substr(17, 2))) *
               1000 +
           std::stoll(t.substr(20, 3));
  }
  static std::string HeaderOf(const json& Reply, const std::string& Name) {
    for (const auto& h : Reply["headers"])
      if (h[0] == Name) return h[1];
    return {};
  }

  TempDir home;
  std::unique_ptr<EmulatorProgram> emulator;
};

// Gone devices fail with UNREGISTERED and are written to remove; a 503 with
// Retry-After (put in through the control API) is waited out and sent
// again; a connection dropped after a request was read leaves that message
// "unknown", never sent twice, unless --resend-unknown asks for it.
TEST_F(SendCLIEmulatorTest, CampaignAgainstTheEmulatorsFaults) {
  const std::string unavailable = Token(700), dropped = Token(1200);
  for (const bool resend : {false, true}) {
    SCOPED_TRACE(resend ? "--resend-unknown" : "unknown not resent");
    Start({{{"drop", true}, {"token", dropped}, {"count", 1}}});
    EXPECT_EQ(emulator->Control("POST", "/faults",
                                {{"status", 503}, {"retry_after", "1"}, {"token", unavailable}, {"count", 1}})["added"],
              1);
    std::vector<std::string> more = {"--connections", "2"};
    if (resend) more.push_back("--resend-unknown");
    const SendOutcome r = Send(more);
    EXPECT_EQ(r.Exit, 1) << r.Err;
    ASSERT_EQ(r.JSON.size(), static_cast<size_t>(kTotal)) << r.Err;

    const auto sends = SendsByToken();
    std::set<std::string> gone;
    int sent = 0, unknown = 0, failed = 0;
    for (int i = 1; i <= kTotal; ++i) {
      const json& j = r.JSON[i - 1];
      SCOPED_TRACE(j.dump());
      ASSERT_EQ(j["line"], i);
      ASSERT_EQ(j["token"], Token(i));
      const auto it = sends.find(Token(i));
      static const std::vector<json> none;
      const auto& seen = it == sends.end() ? none : it->second;
      // Only a message left unknown may have never been read by the emulator.
      if (j["status"] != "unknown") {
        ASSERT_FALSE(seen.empty()) << "never reached the emulator";
      }
      int delivered = 0;
      for (const auto& s : seen) delivered += s["outcome"] == "delivered";
      const std::string status = j["status"];
      if (Gone(i)) {
        gone.insert(Token(i));
        ++failed;
        EXPECT_EQ(status, "failed");
        EXPECT_EQ(j["http"], 404);
        EXPECT_EQ(j["error"]["errorCode"], "UNREGISTERED");
        ASSERT_EQ(seen.size(), 1u) << "an UNREGISTERED was retried";
        EXPECT_EQ(seen[0]["outcome"], "UNREGISTERED");
        EXPECT_EQ(seen[0]["reply"]["status"], 404);
        continue;
      }
      if (Token(i) == unavailable) {
        EXPECT_EQ(status, "sent");
        EXPECT_EQ(j["retries"], 1);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0]["reply"]["status"], 503);
        EXPECT_EQ(HeaderOf(seen[0]["reply"], "retry-after"), "1");
        EXPECT_EQ(seen[1]["outcome"], "delivered");
        // Sent again no sooner than FCM asked (a lower bound: slowness cannot fail it).
        EXPECT_GE((Millis(seen[1]["time"]) - Millis(seen[0]["time"]) + 86400000) % 86400000, 1000)
            << seen[0]["time"] << " " << seen[1]["time"];
      }
      if (Token(i) == dropped) {
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0]["outcome"], "fault");
        EXPECT_EQ(seen[0]["reply"]["action"], "drop");
        EXPECT_EQ(status, resend ? "sent" : "unknown");
        EXPECT_EQ(seen.size(), resend ? 2u : 1u) << "the dropped message";
      }
      if (status == "sent") {
        ++sent;
        // The name FCM gave is the one written; a message FCM took once is
        // not sent again unless it was left unknown and resending was asked.
        EXPECT_EQ(j["name"], NameIn(seen.back()));
        EXPECT_EQ(seen.back()["outcome"], "delivered");
        EXPECT_GE(delivered, 1);
        if (delivered > 1) {
          // Only what was resent after a lost reply, as the option warns.
          EXPECT_TRUE(resend) << "delivered again";
          EXPECT_GE(j["retries"], 1);
        }
      } else {
        ASSERT_EQ(status, "unknown");
        EXPECT_FALSE(resend);
        ++unknown;
        EXPECT_LE(seen.size(), 1u) << "an unknown message was sent again";
        EXPECT_NE(j["error"]["explanation"].get<std::string>().find("--resend-unknown"), std::string::npos);
      }
    }
    // Without resending, only the messages in flight on the dropped
    // connection are unknown.
    EXPECT_GE(unknown, resend ? 0 : 1);
    EXPECT_LE(unknown, 100);
    EXPECT_EQ(sent + unknown + failed, kTotal);
    EXPECT_EQ(failed, 6);

    std::set<std::string> removed;
    for (const auto& line : [&] {
           std::vector<std::string> v;
           std::string t = ReadFile(home.File("remove.txt"));
           for (size_t a = 0, b; (b = t.find('\n', a)) != std::string::npos; a = b + 1) v.push_back(t.substr(a, b - a));
           return v;
         }())
      removed.insert(line);
    EXPECT_EQ(removed, gone);

    // The emulator's counts say the same as its records and our lines.
    const json counts = emulator->Counts();
    size_t delivered = 0;
    for (const auto& [token, seen] : sends)
      for (const auto& s : seen) delivered += s["outcome"] == "delivered";
    EXPECT_EQ(counts["delivered"], delivered) << counts.dump();
    EXPECT_GE(delivered, static_cast<size_t>(sent));
    EXPECT_EQ(counts["validated"], 0);
    EXPECT_EQ(counts["faults"], 2) << counts.dump();
    EXPECT_EQ(counts["by_error"]["UNREGISTERED"], 6) << counts.dump();
    EXPECT_GE(counts["tokens_issued"], 1);
    EXPECT_NE(r.Err.find(std::to_string(kTotal) + " inputs: " + std::to_string(sent) + " sent"), std::string::npos)
        << r.Err;
  }
}

// A dry run: every message checked by the emulator, none delivered; gone
// devices are still reported, and the lines say "validated", not "sent".
TEST_F(SendCLIEmulatorTest, ValidateOnlyIsCheckedAndNotDelivered) {
  Start(json::array());
  const SendOutcome r = Send({"--validate-only", "--connections", "2"});
  EXPECT_EQ(r.Exit, 1) << r.Err;
  ASSERT_EQ(r.JSON.size(), static_cast<size_t>(kTotal)) << r.Err;
  const auto sends = SendsByToken();
  for (int i = 1; i <= kTotal; ++i) {
    const json& j = r.JSON[i - 1];
    SCOPED_TRACE(j.dump());
    ASSERT_EQ(sends.at(Token(i)).size(), 1u);
    const json& seen = sends.at(Token(i))[0];
    EXPECT_EQ(json::parse(seen["body"].get<std::string>())["validate_only"], true);
    if (Gone(i)) {
      EXPECT_EQ(j["status"], "failed");
      EXPECT_EQ(j["error"]["errorCode"], "UNREGISTERED");
      EXPECT_EQ(seen["outcome"], "UNREGISTERED");
    } else {
      EXPECT_EQ(j["status"], "validated");
      EXPECT_EQ(seen["outcome"], "validated");
      EXPECT_EQ(j["name"], NameIn(seen));
    }
  }
  const json counts = emulator->Counts();
  EXPECT_EQ(counts["delivered"], 0) << counts.dump();
  EXPECT_EQ(counts["validated"], kTotal - 6) << counts.dump();
  EXPECT_EQ(ReadFile(home.File("remove.txt")), "d-500\nd-1000\nd-1500\nd-2000\nd-2500\nd-3000\n");
}

}  // namespace
