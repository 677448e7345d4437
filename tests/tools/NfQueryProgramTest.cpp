// Runs the nf-query binary as an operator would: help, refusals and their exit status, a folder
// without a history, and the three questions asked of a small history.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HistoryFixture.h"
#include "QueryProcess.h"

namespace {

using queryprocess::Outcome;
using queryprocess::RunQuery;
using queryprocess::ScratchFolder;

TEST(NfQueryProgram, HelpAndVersionAnswerWithStatus0) {
    const Outcome help = RunQuery({"--help"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_EQ(help.Err, "");
    for (const char* option : {"--count", "--top KEY", "--flows", "--data-dir", "--from", "--to", "--filter", "--by",
                               "-n, --limit", "--format", "-h, --help", "--version", "in-if, out-if, src-as",
                               "--clickhouse URL", "--clickhouse-password-file FILE", "--location-db FILE", "--resolve",
                               "--dns-server ADDRESS[:PORT]", "src-country, dst-country, src-asn, dst-asn"}) {
        EXPECT_NE(help.Out.find(option), std::string::npos) << option;
    }
    const Outcome version = RunQuery({"--version"});
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_EQ(version.Out, std::string("nf-query ") + NFC_PROJECT_VERSION + "\n");
}

TEST(NfQueryProgram, BadUsageExitsWithStatus2NamingTheOption) {
    struct Case {
        std::vector<std::string> Args;
        std::string Err;
    };
    for (const Case& c : {
             Case{{"--top", "foo"}, "nf-query: --top: unknown key \"foo\" (one of src, dst,"},
             Case{{}, "nf-query: give one of --count, --top KEY and --flows\n"},
             Case{{"--count", "--flows"}, "nf-query: give only one of"},
             Case{{"--count", "--from", "2026-12-10T15:00", "--to", "2026-12-10T14:00"}, "nf-query: --from is after"},
             Case{{"--count", "--filter", "tcp nonsense"}, "nf-query: --filter: "},
             Case{{"--count", "--clickhouse", "ftp://127.0.0.1/"}, "nf-query: --clickhouse: "},
             Case{{"--count", "--clickhouse", "http://127.0.0.1:8123/", "--data-dir", "/tmp"},
                  "nf-query: give either --data-dir or --clickhouse"},
             Case{{"--count", "--clickhouse-password-file", "/etc/hostname"},
                  "nf-query: --clickhouse-password-file: only with --clickhouse"},
             Case{{"--count", "--clickhouse-password-file", "/nonexistent/nf-query-password", "--clickhouse",
                   "http://127.0.0.1:8123/"},
                  "nf-query: --clickhouse-password-file: cannot read /nonexistent/nf-query-password"},
         }) {
        const Outcome out = RunQuery(c.Args);
        EXPECT_EQ(out.ExitCode, 2) << c.Err;
        EXPECT_EQ(out.Err.rfind(c.Err, 0), 0u) << out.Err;
        EXPECT_EQ(out.Out, "");
    }
}

TEST(NfQueryProgram, AClickHouseUrlsPasswordIsNeverRepeated) {
    // A port that is no port, and one where nothing listens on loopback: refused as an argument,
    // and as a server that cannot be reached.
    for (const std::string port : {"99999", "1"}) {
        const Outcome out =
            RunQuery({"--clickhouse", "http://flows:Secr3tPw@127.0.0.1:" + port + "/?database=x", "--count"});
        EXPECT_EQ(out.ExitCode, port == "1" ? 1 : 2) << out.Err;
        EXPECT_EQ(out.Err.find("Secr3tPw"), std::string::npos) << out.Err;
        EXPECT_EQ(std::count(out.Err.begin(), out.Err.end(), '\n'), 1) << out.Err;
        EXPECT_EQ(out.Out, "");
    }
    const Outcome away = RunQuery({"--clickhouse", "http://flows:Secr3tPw@127.0.0.1:1/?database=x", "--flows"});
    EXPECT_EQ(away.Err.rfind("nf-query: ClickHouse at http://127.0.0.1:1/?database=x as flows is unreachable (", 0), 0u)
        << away.Err;
}

TEST(NfQueryProgram, AFolderWithoutAHistoryExitsWithStatus1AndSaysWhere) {
    const ScratchFolder empty;
    for (const char* action : {"--count", "--flows"}) {
        const Outcome out = RunQuery({"--data-dir", empty.Path(), action});
        EXPECT_EQ(out.ExitCode, 1);
        EXPECT_NE(out.Err.find("nf-query: no flow history in " + empty.Path() + "/history/"), std::string::npos)
            << out.Err;
        EXPECT_EQ(out.Out, "");
    }

    // Without --data-dir: the installed collector's folder, and a hint for one run from its build tree.
    const Outcome fallback = RunQuery({"--count"}, {"XDG_DATA_HOME=" + empty.Path()});
    EXPECT_EQ(fallback.ExitCode, 1);
    EXPECT_NE(fallback.Err.find(empty.Path() + "/netflow-collector/history/"), std::string::npos) << fallback.Err;
    EXPECT_NE(fallback.Err.find("--data-dir"), std::string::npos) << fallback.Err;
}

// 2026-12-10T13:00:00Z; the program runs in UTC, so that the times it prints are fixed.
constexpr std::int64_t kBase = 1796907600000;
const std::vector<std::string> kUtc = {"TZ=UTC0"};
const std::vector<std::string> kHour = {"--from", "2026-12-10T13:00Z", "--to", "2026-12-10T14:00Z"};

FlowRecord Flow(std::int64_t ReceivedMs, const char* Source, const char* Destination, std::uint16_t Port,
                std::uint8_t Protocol, std::uint64_t Bytes, std::uint32_t Rate) {
    FlowRecord r;
    r.ReceivedMs = r.StartMs = r.EndMs = ReceivedMs;
    r.Exporter = FlowAddress::Parse("192.0.2.1");
    r.Source = FlowAddress::Parse(Source);
    r.Destination = FlowAddress::Parse(Destination);
    r.SourcePort = 40000;
    r.DestinationPort = Port;
    r.Protocol = Protocol;
    r.Bytes = Bytes;
    r.Packets = Bytes / 100;
    r.SamplingRate = Rate;
    r.Version = 9;
    return r;
}

class NfQueryOnAStore : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::vector<FlowRecord> flows = {
            Flow(kBase + 1000, "10.0.0.1", "10.0.0.9", 443, 6, 1000, 1),
            Flow(kBase + 2000, "10.0.0.2", "10.0.0.9", 53, 17, 300, 10),
            Flow(kBase + 61000, "10.0.0.1", "2001:db8::9", 443, 6, 500, 1),
            Flow(kBase + 62000, "2001:db8::5", "10.0.0.9", 443, 6, 200, 1),
        };
        historyfixture::HistoryFolder history(Data_.Path() + "/history");
        history.AddFlows(flows);
        history.Summarize(flows);
    }

    Outcome Ask(std::vector<std::string> Args) const {
        Args.insert(Args.begin(), kHour.begin(), kHour.end());
        Args.insert(Args.begin(), {"--data-dir", Data_.Path()});
        return RunQuery(Args, kUtc);
    }

    ScratchFolder Data_;
};

TEST_F(NfQueryOnAStore, CountsWithAndWithoutAFilter) {
    const Outcome all = Ask({"--count"});
    EXPECT_EQ(all.ExitCode, 0) << all.Err;
    EXPECT_EQ(all.Out, "4\n");
    EXPECT_EQ(all.Err, "");
    EXPECT_EQ(Ask({"--count", "--filter", "udp"}).Out, "1\n");
    EXPECT_EQ(Ask({"--count", "--filter", "10.0.0.1 443"}).Out, "2\n");
    EXPECT_EQ(Ask({"--count", "--filter", "2001:db8::/32"}).Out, "2\n");

    // The history folder itself is taken as well as the data folder around it.
    EXPECT_EQ(RunQuery({"--data-dir", Data_.Path() + "/history", "--count", "--from", "2026-12-10T13:00:01.500Z",
                        "--to", "2026-12-10T14:00Z"},
                       kUtc)
                  .Out,
              "3\n");

    // Nothing in the span is an answer, not a failure.
    const Outcome none = RunQuery(
        {"--data-dir", Data_.Path(), "--count", "--from", "2026-12-09", "--to", "2026-12-10", "--format", "json"},
        kUtc);
    EXPECT_EQ(none.ExitCode, 0);
    EXPECT_EQ(none.Out,
              "{\"from\":\"2026-12-09T00:00:00.000+00:00\",\"to\":\"2026-12-10T00:00:00.000+00:00\",\"flows\":0}\n");
}

TEST_F(NfQueryOnAStore, TopRanksByScaledBytesUnlessToldOtherwise) {
    const Outcome bytes = Ask({"--top", "src", "--format", "csv"});
    EXPECT_EQ(bytes.ExitCode, 0) << bytes.Err;
    EXPECT_EQ(bytes.Out,
              "row,rank,src,flows,bytes,packets,scaled_bytes,scaled_packets\n"
              "top,1,10.0.0.2,1,300,3,3000,30\n"
              "top,2,10.0.0.1,2,1500,15,1500,15\n"
              "top,3,2001:db8::5,1,200,2,200,2\n"
              "total,,,4,2000,20,4700,47\n");
    EXPECT_EQ(bytes.Err, "");

    const Outcome flows = Ask({"--top", "dport", "--by", "flows", "-n", "1", "--format", "json"});
    EXPECT_EQ(flows.ExitCode, 0) << flows.Err;
    EXPECT_EQ(flows.Out.substr(0, flows.Out.find('\n')),
              "{\"row\":\"top\",\"rank\":1,\"dport\":443,\"flows\":3,\"bytes\":1700,\"packets\":17,"
              "\"scaled_bytes\":1700,\"scaled_packets\":17}");
}

TEST_F(NfQueryOnAStore, FlowsComeOldestFirstAndAShortenedListSaysSo) {
    const Outcome all = Ask({"--flows", "-n", "0", "--format", "csv"});
    EXPECT_EQ(all.ExitCode, 0) << all.Err;
    EXPECT_EQ(all.Err, "");
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = all.Out.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(all.Out.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 5u) << all.Out;
    EXPECT_EQ(lines[0].rfind("received,", 0), 0u);
    EXPECT_EQ(lines[1].rfind("2026-12-10T13:00:01.000+00:00,", 0), 0u) << lines[1];
    EXPECT_EQ(lines[4].rfind("2026-12-10T13:01:02.000+00:00,", 0), 0u) << lines[4];
    EXPECT_NE(lines[2].find(",10.0.0.2,40000,10.0.0.9,53,17,"), std::string::npos) << lines[2];

    const Outcome two = Ask({"--flows", "-n", "2", "--format", "json"});
    EXPECT_EQ(two.ExitCode, 0);
    EXPECT_EQ(std::count(two.Out.begin(), two.Out.end(), '\n'), 2);
    EXPECT_NE(two.Err.find("listed the first 2 flows"), std::string::npos) << two.Err;
}

}  // namespace
