// The ClickHouse export: the URL and password rules, the rows' layout, the spool's order and bound,
// and, against a real server that the test command starts (NFC_CLICKHOUSE_URL), what arrives there
// and what the status says when the server refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClickHouseClient.h"
#include "ClickHouseExport.h"
#include "ClickHouseSchema.h"
#include "ClickHouseSpool.h"
#include "CommandLine.h"
#include "ScratchDirectory.h"

using namespace clickhouse;

namespace {

FlowRecord Flow(std::int64_t ReceivedMs, std::uint64_t Bytes) {
    FlowRecord f;
    f.ReceivedMs = ReceivedMs;
    f.StartMs = ReceivedMs - 1500;
    f.EndMs = ReceivedMs - 200;
    f.Exporter = FlowAddress::Parse("192.0.2.1");
    f.Source = FlowAddress::Parse("10.1.2.3");
    f.Destination = FlowAddress::Parse("2001:db8::7");
    f.Bytes = Bytes;
    f.Packets = 3;
    f.SamplingRate = 10;
    f.Protocol = 6;
    f.SourcePort = 443;
    f.DestinationPort = 50000;
    f.Version = 9;
    f.TimesFromExporter = true;
    return f;
}

RowBatch Batch(std::int64_t FirstMs, std::uint64_t Flows) {
    RowBatch b;
    for (std::uint64_t i = 0; i < Flows; ++i) AppendRow(b.Rows, Flow(FirstMs + static_cast<std::int64_t>(i), 100 + i));
    b.Flows = Flows;
    b.FirstReceivedMs = FirstMs;
    return b;
}

// What the export says; read only once its sender has ended.
std::mutex QuietLock;
std::vector<std::string> Quiet;
void Note(const std::string& Line) {
    const std::lock_guard<std::mutex> lock(QuietLock);
    Quiet.push_back(Line);
}

TEST(ClickHouseUrl, ServerDatabaseAndCredentialsAreTakenApartAndThePasswordNeverShown) {
    Endpoint e;
    std::string error;
    ASSERT_TRUE(ParseUrl("http://127.0.0.1:8123/?database=netflow", e, error)) << error;
    EXPECT_EQ(e.Host, "127.0.0.1");
    EXPECT_EQ(e.Port, 8123);
    EXPECT_EQ(e.Database, "netflow");
    EXPECT_TRUE(e.User.empty());

    ASSERT_TRUE(ParseUrl("https://flows:p%40ss@ch.example.org?database=a%20b&max_insert_threads=2", e, error));
    EXPECT_EQ(e.Scheme, "https");
    EXPECT_EQ(e.Port, 8443);
    EXPECT_EQ(e.User, "flows");
    EXPECT_EQ(e.Password, "p@ss");
    EXPECT_EQ(e.Database, "a b");
    EXPECT_EQ(e.Parameters, "max_insert_threads=2");
    EXPECT_EQ(e.Display().find("p@ss"), std::string::npos);
    EXPECT_EQ(e.BaseUrl().find("p@ss"), std::string::npos);
    EXPECT_NE(e.BaseUrl().find("database=a%20b&max_insert_threads=2"), std::string::npos);

    ASSERT_TRUE(ParseUrl("http://[::1]:9123", e, error));
    EXPECT_EQ(e.Host, "[::1]");
    EXPECT_EQ(e.Database, "default");

    for (const char* bad : {"ftp://host/", "not a url", "http://", "http://host:99999/", "http://host/netflow",
                            "http://host/?database=", "http://host/?user=u", "http://host/?password=secret99",
                            "http://u:secret99@host/x", "http://host/?database=a`b"}) {
        EXPECT_FALSE(ParseUrl(bad, e, error)) << bad;
        EXPECT_EQ(error.find("secret99"), std::string::npos) << error;
    }
}

TEST(ClickHouseUrl, PasswordFileGivesThePasswordOrBothWhenTheUrlNamesNoUser) {
    const std::string file = (std::filesystem::temp_directory_path() / "nfc-ch-password").string();
    std::string error;
    std::ofstream(file) << "reader:s3:cret\r\nignored\n";
    Endpoint anonymous;
    ASSERT_TRUE(ReadPasswordFile(file, anonymous, error));
    EXPECT_EQ(anonymous.User, "reader");
    EXPECT_EQ(anonymous.Password, "s3:cret");
    Endpoint named;
    named.User = "flows";
    ASSERT_TRUE(ReadPasswordFile(file, named, error));
    EXPECT_EQ(named.User, "flows");
    EXPECT_EQ(named.Password, "reader:s3:cret");
    std::filesystem::remove(file);
    EXPECT_FALSE(ReadPasswordFile(file, named, error));
    EXPECT_NE(error.find(file), std::string::npos);
}

TEST(ClickHouseOptions, UrlAndPasswordFileMistakesNameTheirOption) {
    CollectorOptions o;
    std::string error;
    ASSERT_TRUE(ParseCollectorOptions(
        {"--clickhouse=http://u:pw@127.0.0.1:8123/?database=n", "--clickhouse-spool-max", "500M"}, o, error))
        << error;
    ASSERT_TRUE(o.ClickHouse.has_value());
    EXPECT_EQ(o.ClickHouse->Password, "pw");
    EXPECT_EQ(o.ClickHouseSpoolMaxBytes, 500ULL << 20);
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"--clickhouse", "ftp://x"}, "--clickhouse:"},
        {{"--clickhouse"}, "--clickhouse:"},
        {{"--clickhouse", "http://h/", "--clickhouse-password-file", "/nonexistent/pw"}, "--clickhouse-password-file"},
        {{"--clickhouse-password-file", "/etc/hostname"}, "--clickhouse-password-file"},
        {{"--clickhouse", "http://h/", "--clickhouse-spool-max", "much"}, "--clickhouse-spool-max"},
    };
    for (const auto& [arguments, option] : bad) {
        CollectorOptions fresh;
        EXPECT_FALSE(ParseCollectorOptions(arguments, fresh, error)) << arguments[0];
        EXPECT_EQ(error.rfind(option, 0), 0U) << error;
    }
}

TEST(ClickHouseRows, EveryRowHasTheSizeOfTheColumnsAndAddressesAreMappedIntoIPv6) {
    std::string rows;
    AppendRow(rows, Flow(1'700'000'000'123, 4242));
    ASSERT_EQ(rows.size(), RowSize());
    // start: seconds, little-endian
    const auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(rows[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(rows[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(rows[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(rows[at + 3])) << 24;
    };
    EXPECT_EQ(u32(0), 1'699'999'998U);
    // exporter after start, start_ms, end_ms, received_ms
    const std::string exporter = rows.substr(4 + 3 * 8, 16);
    EXPECT_EQ(exporter, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x01", 16));

    for (const char* text : {"10.1.2.3", "2001:db8::7", "::1"}) {
        const FlowAddress a = FlowAddress::Parse(text);
        EXPECT_EQ(AddressFromBytes(AddressBytes(a).data()), a) << text;
    }
    // One column holds both families, so an IPv4-mapped IPv6 address reads back as the IPv4 one.
    EXPECT_EQ(AddressFromBytes(AddressBytes(FlowAddress::Parse("::ffff:10.0.0.1")).data()),
              FlowAddress::Parse("10.0.0.1"));
    EXPECT_EQ(AddressFromBytes(AddressBytes(FlowAddress()).data()).Kind, FlowAddress::None);

    // A start before 1970 must not wrap into the far future.
    FlowRecord early = Flow(1000, 1);
    early.StartMs = -5000;
    std::string one;
    AppendRow(one, early);
    EXPECT_EQ(one.substr(0, 4), std::string(4, '\0'));
}

TEST(ClickHouseRows, AnExistingTableFitsWhenEveryColumnIsThereWithItsType) {
    std::string listing;
    for (const Column& c : FlowColumns()) listing += std::string(c.Name) + "\t" + c.Type + "\n";
    bool exists = false;
    EXPECT_EQ(Mismatch(listing + "site\tString\n", exists), "");
    EXPECT_TRUE(exists);
    EXPECT_EQ(Mismatch("", exists), "");
    EXPECT_FALSE(exists);

    std::string wrong = listing;
    wrong.replace(wrong.find("bytes\tUInt64"), 12, "bytes\tUInt32");
    wrong.erase(wrong.find("sampler_id"));
    const std::string said = Mismatch(wrong, exists);
    EXPECT_EQ(said, "bytes is UInt32, not UInt64; missing: sampler_id");
}

class ClickHouseSpoolTest : public ScratchDirectoryTest {};

TEST_F(ClickHouseSpoolTest, BatchesComeBackInOrderAlsoAfterARestartAndPastTheBoundNoneIsKept) {
    {
        Spool spool(Dir() + "spool", 1 << 20, Note);
        std::string error;
        ASSERT_TRUE(spool.Open(error)) << error;
        ASSERT_TRUE(spool.PushBack(Batch(2000, 5)));
        ASSERT_TRUE(spool.PushBack(Batch(3000, 6)));
        ASSERT_TRUE(spool.PushFront(Batch(1000, 4)));  // was due before both
        EXPECT_EQ(spool.Flows(), 15U);
        EXPECT_EQ(spool.OldestReceivedMs(), 1000);
        // A batch that would pass the bound is refused whole.
        EXPECT_FALSE(spool.PushBack(Batch(4000, 20000)));
        EXPECT_EQ(spool.Flows(), 15U);
    }
    // A write cut off by a crash, and a file that is not a batch, are not sent.
    WriteFile(Dir() + "spool/00000000000000000001.rows.tmp", "half");
    WriteFile(Dir() + "spool/00000000000000000002.rows", "garbage that is no batch at all, long enough for a header");
    Quiet.clear();
    Spool again(Dir() + "spool", 1 << 20, Note);
    std::string error;
    ASSERT_TRUE(again.Open(error)) << error;
    EXPECT_FALSE(std::filesystem::exists(Dir() + "spool/00000000000000000001.rows.tmp"));
    EXPECT_TRUE(std::filesystem::exists(Dir() + "spool/00000000000000000002.rows.bad"));
    ASSERT_EQ(Quiet.size(), 1U);
    std::vector<std::int64_t> order;
    RowBatch b;
    while (again.Front(b)) {
        EXPECT_EQ(b.Rows, Batch(b.FirstReceivedMs, b.Flows).Rows);
        order.push_back(b.FirstReceivedMs);
        again.PopFront();
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{1000, 2000, 3000}));
    EXPECT_EQ(again.Bytes(), 0U);
}

TEST(ClickHouseStatus, TheTextSaysTheStateHowFarBehindAndWhatWaitsOrWasLost) {
    ExportStatus s;
    s.State = ExportState::Up;
    s.BehindMs = 420;
    EXPECT_EQ(StatusText(s), "ClickHouse: up, 0.4 s behind");
    s.SpooledBytes = 120'000'000;
    s.BehindMs = 95'000;
    EXPECT_EQ(StatusText(s), "ClickHouse: up, 95 s behind, 120 MB spooled");
    s.State = ExportState::Unreachable;
    EXPECT_EQ(StatusText(s).rfind("ClickHouse: unreachable since ", 0), 0U);
    EXPECT_NE(StatusText(s).find(", 120 MB spooled"), std::string::npos);
    s.State = ExportState::Refused;
    s.Why = Failure::Credentials;
    s.FlowsDropped = 5000;
    EXPECT_NE(StatusText(s).find("(user or password), 120 MB spooled, 5,000 flows dropped"), std::string::npos)
        << StatusText(s);
}

// A port nobody listens on: every request fails at once.
Endpoint Nowhere() {
    Endpoint e;
    e.Host = "127.0.0.1";
    e.Port = 1;
    e.Database = "netflow";
    return e;
}

ExportOptions Options(const Endpoint& Server, const std::string& Spool) {
    ExportOptions o;
    o.Server = Server;
    o.SpoolFolder = Spool;
    o.BatchFlows = 1000;
    o.BatchMs = 50;
    o.RetryMs = 50;
    o.RetryMaxMs = 100;
    o.RefusedRetryMs = 100;
    o.Say = Note;
    return o;
}

void Feed(Export& To, std::int64_t FirstMs, int Flows) {
    FlowBatch batch;
    for (int i = 0; i < Flows; ++i) batch.push_back(Flow(FirstMs + i, 1000 + static_cast<std::uint64_t>(i)));
    To.Consume(batch);
    To.EndRun();
}

template <typename Predicate>
bool Within(int Ms, Predicate Done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(ClickHouseSpoolTest, AServerThatIsAwayLeavesEveryFlowInTheSpoolForTheNextStart) {
    Quiet.clear();
    {
        Export e(Options(Nowhere(), Dir() + "spool"));
        std::string error;
        ASSERT_TRUE(e.Start(error)) << error;
        EXPECT_TRUE(Within(5000, [&] { return e.Status().State == ExportState::Unreachable; }));
        Feed(e, 1'700'000'000'000, 2500);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Feed(e, 1'700'000'010'000, 10);
        e.Finish();
        const ExportStatus s = e.Status();
        EXPECT_EQ(s.FlowsSent, 0U);
        EXPECT_EQ(s.FlowsDropped, 0U);
        EXPECT_GT(s.SpooledBytes, 0U);
        EXPECT_NE(StatusText(s).find("unreachable since"), std::string::npos);
    }
    Spool left(Dir() + "spool", 1ULL << 30, Note);
    std::string error;
    ASSERT_TRUE(left.Open(error));
    EXPECT_EQ(left.Flows(), 2510U);
    EXPECT_EQ(left.OldestReceivedMs(), 1'700'000'000'000);
    bool saidUnreachable = false;
    bool saidLeft = false;
    for (const std::string& line : Quiet) {
        saidUnreachable = saidUnreachable || line.rfind("ClickHouse: unreachable (", 0) == 0;
        saidLeft = saidLeft || line == "ClickHouse: 2,510 flows left in the spool for the next start";
    }
    EXPECT_TRUE(saidUnreachable);
    EXPECT_TRUE(saidLeft);
}

TEST_F(ClickHouseSpoolTest, AServerThatNeverAnswersDoesNotHoldUpTheEnd) {
    // Takes the connection and never reads or answers, as a server stuck on its disk would.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    Endpoint stuck = Nowhere();
    stuck.Port = ntohs(address.sin_port);

    Quiet.clear();
    ExportOptions options = Options(stuck, Dir() + "spool");
    options.StopGraceMs = 300;
    {
        Export e(options);
        std::string error;
        ASSERT_TRUE(e.Start(error)) << error;
        Feed(e, 1'700'000'000'000, 1500);
        const auto began = std::chrono::steady_clock::now();
        e.Finish();
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    }
    ::close(listener);
    Spool left(Dir() + "spool", 1ULL << 30, Note);
    std::string error;
    ASSERT_TRUE(left.Open(error));
    EXPECT_EQ(left.Flows(), 1500U);
    // Breaking off its own request is no episode of the server's.
    for (const std::string& line : Quiet) EXPECT_EQ(line.find("unreachable"), std::string::npos) << line;
}

// --- against a real server ---

class ClickHouseServer : public ScratchDirectoryTest {
  protected:
    void SetUp() override {
        ScratchDirectoryTest::SetUp();
        const char* url = std::getenv("NFC_CLICKHOUSE_URL");
        if (url == nullptr) GTEST_SKIP() << "NFC_CLICKHOUSE_URL is not set (the test command starts a server)";
        std::string error;
        ASSERT_TRUE(ParseUrl(url, Server_, error)) << error;
        // A database of each test's own, so that the cases neither see nor break each other's tables.
        Database_ = "t_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        Database_.resize(std::min<std::size_t>(Database_.size(), 60));
        Client admin(Server_);
        ASSERT_TRUE(admin.Execute("DROP DATABASE IF EXISTS " + Database_).Ok());
        ASSERT_TRUE(admin.Execute("CREATE DATABASE " + Database_).Ok());
        Server_.Database = Database_;
    }
    void TearDown() override {
        if (!Database_.empty()) Client(Server_).Execute("DROP DATABASE IF EXISTS " + Database_);
        ScratchDirectoryTest::TearDown();
    }
    std::string Ask(const std::string& Sql) {
        const Response r = Client(Server_).Execute(Sql);
        EXPECT_TRUE(r.Ok()) << r.Error();
        std::string body = r.Body;
        while (!body.empty() && body.back() == '\n') body.pop_back();
        return body;
    }

    Endpoint Server_;
    std::string Database_;
};

TEST_F(ClickHouseServer, FlowsArriveWholeInTheTableAndItsMinuteSumsAndTheSpoolGoesFirst) {
    // An earlier run could not send its flows: they wait in the spool and must go before new ones.
    {
        Spool earlier(Dir() + "spool", 1ULL << 30, Note);
        std::string error;
        ASSERT_TRUE(earlier.Open(error));
        ASSERT_TRUE(earlier.PushBack(Batch(1'700'000'000'000, 700)));
    }
    Quiet.clear();
    Export e(Options(Server_, Dir() + "spool"));
    std::string error;
    ASSERT_TRUE(e.Start(error)) << error;
    for (int i = 0; i < 5; ++i) Feed(e, 1'700'000'100'000 + i * 1000, 900);
    // As the consumer's thread does after every run: the last, partly filled batch goes when due.
    ASSERT_TRUE(Within(20000, [&] {
        e.EndRun();
        return e.Status().FlowsSent == 700 + 4500;
    })) << e.Status().FlowsSent;
    e.Finish();
    EXPECT_EQ(Ask("SELECT count(), sum(bytes), sum(scaled_bytes) FROM flows"),
              "5200\t" + std::to_string(700 * 100 + 699 * 700 / 2 + 5 * (900 * 1000 + 899 * 900 / 2)) + "\t" +
                  std::to_string(10 * (700 * 100 + 699 * 700 / 2 + 5 * (900 * 1000 + 899 * 900 / 2))));
    EXPECT_EQ(Ask("SELECT sum(flows), sum(raw_bytes) * 10 = sum(scaled_bytes) FROM flows_minute"), "5200\t1");
    EXPECT_EQ(Ask("SELECT IPv6NumToString(src), IPv6NumToString(dst), src_port, start_ms, received_ms FROM flows "
                  "ORDER BY received_ms LIMIT 1"),
              "::ffff:10.1.2.3\t2001:db8::7\t443\t1699999998500\t1700000000000");
    const ExportStatus s = e.Status();
    EXPECT_EQ(s.State, ExportState::Up);
    EXPECT_EQ(s.SpooledBytes, 0U);
    EXPECT_EQ(s.BehindMs, 0);
    bool made = false;
    bool spoolSent = false;
    for (const std::string& line : Quiet) {
        made = made || line == "ClickHouse: made the tables flows, flows_minute and flows_minute_mv";
        // New flows queue behind the spooled ones until the spool is empty, so it says more than 700.
        spoolSent = spoolSent || line.rfind("ClickHouse: spool sent, ", 0) == 0;
    }
    EXPECT_TRUE(made);
    EXPECT_TRUE(spoolSent);
}

TEST_F(ClickHouseServer, RefusalsAreToldApartAndNothingIsLostMeanwhile) {
    struct Case {
        std::string Name;
        Endpoint Server;
        std::string Setup;
        Failure Why;
        const char* Said;
    };
    Endpoint wrongPassword = Server_;
    wrongPassword.User = "flows";
    wrongPassword.Password = "not-the-password";
    Endpoint noDatabase = Server_;
    noDatabase.Database = "no_such_database";
    const std::vector<Case> cases = {
        {"password", wrongPassword, "", Failure::Credentials, "ClickHouse: refused: wrong user or password ("},
        {"database", noDatabase, "", Failure::Database, "ClickHouse: refused: unknown database ("},
        {"minutes", Server_,
         "CREATE TABLE flows_minute (minute DateTime, flows UInt32) ENGINE = SummingMergeTree ORDER BY minute",
         Failure::Refused,
         "ClickHouse: refused: the table flows_minute does not match (flows is UInt32, not UInt64; missing: exporter"},
        {"table", Server_, "CREATE TABLE flows (start DateTime, bytes UInt32) ENGINE = MergeTree ORDER BY start",
         Failure::Refused,
         "ClickHouse: refused: the table flows does not match (bytes is UInt32, not UInt64; missing: start_ms"},
    };
    for (const Case& c : cases) {
        if (!c.Setup.empty()) Ask(c.Setup);
        Quiet.clear();
        const std::string spool = Dir() + "spool-" + c.Name;
        {
            Export e(Options(c.Server, spool));
            std::string error;
            ASSERT_TRUE(e.Start(error)) << error;
            ASSERT_TRUE(Within(10000, [&] { return e.Status().State == ExportState::Refused; })) << c.Name;
            EXPECT_EQ(e.Status().Why, c.Why) << c.Name;
            Feed(e, 1'700'000'000'000, 300);
            e.Finish();
            EXPECT_EQ(e.Status().FlowsDropped, 0U);
        }
        Spool left(spool, 1ULL << 30, Note);
        std::string error;
        ASSERT_TRUE(left.Open(error));
        EXPECT_EQ(left.Flows(), 300U) << c.Name;
        ASSERT_FALSE(Quiet.empty());
        EXPECT_EQ(Quiet[1].rfind(c.Said, 0), 0U) << Quiet[1];
        for (const std::string& line : Quiet) EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
    }
}

}  // namespace
