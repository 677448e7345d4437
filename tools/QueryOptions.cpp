// Parses nf-query's command line with getopt_long, so that every option has the usual forms
// (--from=-1h, --from -1h, -n 5, -n5) and every refusal names the option it is about.

#include "QueryOptions.h"

#include <getopt.h>

#include <cctype>
#include <charconv>
#include <ctime>
#include <string_view>
#include <vector>

namespace query {
namespace {

constexpr int kDataDir = 256;
constexpr int kFrom = 257;
constexpr int kTo = 258;
constexpr int kFilter = 259;
constexpr int kCount = 260;
constexpr int kTop = 261;
constexpr int kBy = 262;
constexpr int kFlows = 263;
constexpr int kFormat = 264;
constexpr int kProgramVersion = 265;
constexpr int kClickHouse = 266;
constexpr int kClickHousePasswordFile = 267;
constexpr int kLocationDb = 268;
constexpr int kResolve = 269;
constexpr int kDnsServer = 270;

struct OptionDef {
    const char* Name;
    int Key;  // the short letter, or a code above 255
    bool TakesValue;
};

constexpr OptionDef kOptions[] = {
    {"data-dir", kDataDir, true},
    {"clickhouse", kClickHouse, true},
    {"clickhouse-password-file", kClickHousePasswordFile, true},
    {"from", kFrom, true},
    {"to", kTo, true},
    {"filter", kFilter, true},
    {"count", kCount, false},
    {"top", kTop, true},
    {"by", kBy, true},
    {"flows", kFlows, false},
    {"format", kFormat, true},
    {"location-db", kLocationDb, true},
    {"resolve", kResolve, false},
    {"dns-server", kDnsServer, true},
    {"help", 'h', false},
    {"version", kProgramVersion, false},
    {"limit", 'n', true},
};

std::string Spelling(int Key) {
    if (Key == 'n') return "-n";
    for (const OptionDef& def : kOptions) {
        if (def.Key == Key) return std::string("--") + def.Name;
    }
    return "?";
}

std::string Quoted(const std::string& Text) { return "\"" + Text + "\""; }

// ---------------------------------------------------------------------------------------------
// Times

constexpr std::int64_t kSecondMs = 1000;
// About 3,000 years: far beyond any history, and far from overflowing the milliseconds.
constexpr std::int64_t kMaxRelativeMs = 100000000000000;

bool IsLeap(int Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

int DaysInMonth(int Year, int Month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return Month == 2 && IsLeap(Year) ? 29 : kDays[Month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t Year, unsigned Month, unsigned Day) {
    Year -= Month <= 2 ? 1 : 0;
    const std::int64_t era = (Year >= 0 ? Year : Year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(Year - era * 400);
    const unsigned dayOfYear = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5 + Day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Reads the text left to right; each step either consumes what it expects or leaves Pos alone.
class Cursor {
  public:
    explicit Cursor(std::string_view Text) : Text_(Text) {}
    bool AtEnd() const { return Pos_ == Text_.size(); }
    bool Take(char C) {
        if (AtEnd() || Text_[Pos_] != C) return false;
        ++Pos_;
        return true;
    }
    bool TakeAny(std::string_view Chars, char& Which) {
        if (AtEnd() || Chars.find(Text_[Pos_]) == std::string_view::npos) return false;
        Which = Text_[Pos_++];
        return true;
    }
    // Exactly Count digits.
    bool Digits(int Count, int& Out) {
        if (Text_.size() - Pos_ < static_cast<std::size_t>(Count)) return false;
        int value = 0;
        for (int i = 0; i < Count; ++i) {
            const char c = Text_[Pos_ + static_cast<std::size_t>(i)];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        Pos_ += static_cast<std::size_t>(Count);
        Out = value;
        return true;
    }
    // One to nine digits after a decimal point, as milliseconds (cut, not rounded: a flow at
    // 14:00:05.2509 is not yet at 14:00:05.251).
    bool Fraction(int& Ms) {
        std::size_t n = 0;
        int ms = 0;
        while (Pos_ + n < Text_.size() && n < 10 && std::isdigit(static_cast<unsigned char>(Text_[Pos_ + n]))) {
            if (n < 3) ms = ms * 10 + (Text_[Pos_ + n] - '0');
            ++n;
        }
        if (n == 0 || n > 9) return false;
        for (std::size_t k = n; k < 3; ++k) ms *= 10;
        Pos_ += n;
        Ms = ms;
        return true;
    }

  private:
    std::string_view Text_;
    std::size_t Pos_ = 0;
};

bool ParseRelative(const std::string& Text, std::int64_t NowMs, std::int64_t& OutMs) {
    if (Text == "now") {
        OutMs = NowMs;
        return true;
    }
    if (Text.size() < 3 || Text[0] != '-') return false;
    std::int64_t unitMs = 0;
    switch (Text.back()) {
        case 's':
            unitMs = kSecondMs;
            break;
        case 'm':
            unitMs = 60 * kSecondMs;
            break;
        case 'h':
            unitMs = 3600 * kSecondMs;
            break;
        case 'd':
            unitMs = 86400 * kSecondMs;
            break;
        default:
            return false;
    }
    std::int64_t count = 0;
    const char* first = Text.data() + 1;
    const char* last = Text.data() + Text.size() - 1;
    const auto [at, error] = std::from_chars(first, last, count);
    if (error != std::errc() || at != last || count < 0 || count > kMaxRelativeMs / unitMs) return false;
    OutMs = NowMs - count * unitMs;
    return true;
}

bool ParseAbsolute(const std::string& Text, std::int64_t& OutMs) {
    Cursor in(Text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    if (!in.Digits(4, year) || !in.Take('-') || !in.Digits(2, month) || !in.Take('-') || !in.Digits(2, day))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    char sign = 0;
    bool hasOffset = false;
    int offsetMinutes = 0;
    if (!in.AtEnd()) {
        char separator = 0;
        if (!in.TakeAny("T ", separator) || !in.Digits(2, hour) || !in.Take(':') || !in.Digits(2, minute)) return false;
        if (in.Take(':')) {
            if (!in.Digits(2, second)) return false;
            if (in.Take('.') && !in.Fraction(ms)) return false;
        }
        if (hour > 23 || minute > 59 || second > 59) return false;
        if (in.Take('Z')) {
            hasOffset = true;
        } else if (in.TakeAny("+-", sign)) {
            int offsetHours = 0, offsetRest = 0;
            if (!in.Digits(2, offsetHours)) return false;
            if (in.Take(':')) {
                if (!in.Digits(2, offsetRest)) return false;
            } else if (!in.AtEnd() && !in.Digits(2, offsetRest)) {
                return false;
            }
            if (offsetHours > 23 || offsetRest > 59) return false;
            hasOffset = true;
            offsetMinutes = (offsetHours * 60 + offsetRest) * (sign == '-' ? -1 : 1);
        }
        if (!in.AtEnd()) return false;
    }
    if (hasOffset) {
        const std::int64_t seconds =
            DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
            minute * 60 + second - offsetMinutes * 60;
        OutMs = seconds * kSecondMs + ms;
        return true;
    }
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    local.tm_wday = -1;  // mktime sets it on success, whatever the result; -1 is also a valid time_t
    const std::time_t seconds = std::mktime(&local);
    if (local.tm_wday == -1) return false;
    // mktime moves a time that the change to summer time skips; such a time names no moment.
    if (local.tm_year != year - 1900 || local.tm_mon != month - 1 || local.tm_mday != day || local.tm_hour != hour ||
        local.tm_min != minute || local.tm_sec != second) {
        return false;
    }
    OutMs = static_cast<std::int64_t>(seconds) * kSecondMs + ms;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The parser

struct Given {
    bool From = false;
    bool To = false;
    bool By = false;
    bool Limit = false;
    std::uint64_t LimitValue = 0;
    std::int64_t FromMs = 0;
    std::int64_t ToMs = 0;
    std::string PasswordFile;  // read once the URL is known, whichever came first
};

class Parser {
  public:
    Parser(std::int64_t NowMs, Options& Out, std::string& Error) : NowMs_(NowMs), Out_(Out), Error_(Error) {}

    Request Refuse(const std::string& Why) {
        Error_ = Why;
        return Request::UsageError;
    }

    // One option with its value; false after Refuse.
    bool Apply(int Key, const std::string& Value) {
        const std::string name = Spelling(Key);
        switch (Key) {
            case kDataDir:
                if (Value.empty()) return Fail(name + ": give a folder");
                Out_.DataDir = Value;
                return true;
            case kClickHouse: {
                clickhouse::Endpoint server;
                std::string why;
                // The URL may hold a password: the refusal says what is wrong, never the URL.
                if (!clickhouse::ParseUrl(Value, server, why)) return Fail(name + ": " + why);
                Out_.ClickHouse = server;
                return true;
            }
            case kClickHousePasswordFile:
                if (Value.empty()) return Fail(name + ": give a file");
                Given_.PasswordFile = Value;
                return true;
            case kFrom:
            case kTo: {
                std::int64_t ms = 0;
                if (!ParseTime(Value, NowMs_, ms)) {
                    return Fail(name + ": not a time: " + Quoted(Value) +
                                " (give e.g. 2026-12-10T14:00, 2026-12-10 14:00:05.250, 2026-12-10, "
                                "2026-12-10T14:00Z, -30m, -1h, -7d or now)");
                }
                (Key == kFrom ? Given_.FromMs : Given_.ToMs) = ms;
                (Key == kFrom ? Given_.From : Given_.To) = true;
                return true;
            }
            case kFilter: {
                std::string why;
                if (!Out_.Filter.Parse(Value, &why)) return Fail(name + ": " + why);
                Out_.FilterText = Value;
                return true;
            }
            case kCount:
                return SetAction(Action::Count);
            case kFlows:
                return SetAction(Action::Flows);
            case kTop:
                if (!history::ParseTopKey(Value, Out_.Key)) {
                    return Fail(name + ": unknown key " + Quoted(Value) + " (one of " + TopKeyList() + ")");
                }
                return SetAction(Action::Top);
            case kBy:
                if (Value == "bytes") {
                    Out_.By = history::RankBy::Bytes;
                } else if (Value == "packets") {
                    Out_.By = history::RankBy::Packets;
                } else if (Value == "flows") {
                    Out_.By = history::RankBy::Flows;
                } else {
                    return Fail(name + ": unknown measure " + Quoted(Value) + " (one of bytes, packets, flows)");
                }
                Given_.By = true;
                return true;
            case kFormat:
                if (Value == "table") {
                    Out_.Output = Format::Table;
                } else if (Value == "csv") {
                    Out_.Output = Format::Csv;
                } else if (Value == "json") {
                    Out_.Output = Format::Json;
                } else {
                    return Fail(name + ": unknown format " + Quoted(Value) + " (one of table, csv, json)");
                }
                return true;
            case kLocationDb:
                if (Value.empty()) return Fail(name + ": give a file");
                Out_.LocationDatabase = Value;
                return true;
            case kResolve:
                Out_.Resolve = true;
                return true;
            case kDnsServer: {
                std::string why;
                Out_.DnsServer = names::ParseDnsServer(Value, &why);
                if (!Out_.DnsServer)
                    return Fail(name + ": " + (why.empty() ? "not an address: " + Quoted(Value) : why));
                return true;
            }
            case 'n': {
                const char* end = Value.data() + Value.size();
                const auto [at, error] = std::from_chars(Value.data(), end, Given_.LimitValue);
                if (Value.empty() || error != std::errc() || at != end) {
                    return Fail(name + ": not a number: " + Quoted(Value));
                }
                Given_.Limit = true;
                return true;
            }
        }
        return Fail("unexpected option " + name);
    }

    // What no single option can check.
    Request Finish() {
        if (Out_.What == Action::None) return Refuse("give one of --count, --top KEY and --flows");
        if (Given_.By && Out_.What != Action::Top) return Refuse("--by goes with --top");
        // Counting shows no address to name.
        if (Out_.Resolve && Out_.What == Action::Count) return Refuse("--resolve goes with --top or --flows");
        if (Given_.Limit) {
            if (Out_.What == Action::Count) return Refuse("-n goes with --top or --flows");
            if (Out_.What == Action::Top) {
                if (Given_.LimitValue < 1 || Given_.LimitValue > kMaxTopRows) {
                    return Refuse("-n: --top lists 1 to " + std::to_string(kMaxTopRows) + " rows, not " +
                                  std::to_string(Given_.LimitValue));
                }
                Out_.TopRows = static_cast<std::size_t>(Given_.LimitValue);
            } else {
                Out_.FlowLimit = Given_.LimitValue;
            }
        }
        Out_.Range.ToMs = Given_.To ? Given_.ToMs : NowMs_;
        Out_.Range.FromMs = Given_.From ? Given_.FromMs : Out_.Range.ToMs - kDefaultSpanMs;
        if (Out_.Range.FromMs > Out_.Range.ToMs) {
            return Refuse(std::string("--from is after --to") + (Given_.To ? "" : " (now, when --to is not given)"));
        }
        if (Out_.ClickHouse && !Out_.DataDir.empty()) {
            return Refuse("give either --data-dir or --clickhouse, not both: they name different stores");
        }
        if (!Given_.PasswordFile.empty()) {
            const std::string name = Spelling(kClickHousePasswordFile);
            if (!Out_.ClickHouse) return Refuse(name + ": only with --clickhouse");
            std::string why;
            if (!clickhouse::ReadPasswordFile(Given_.PasswordFile, *Out_.ClickHouse, why)) {
                return Refuse(name + ": " + why);
            }
        }
        return Request::Run;
    }

  private:
    bool Fail(const std::string& Why) {
        Error_ = Why;
        return false;
    }

    bool SetAction(Action What) {
        // Two actions, even the same one twice, leave the operator's intent unclear: "--top src --top dst"
        // could mean either table.
        if (Out_.What != Action::None) return Fail("give only one of --count, --top KEY and --flows");
        Out_.What = What;
        return true;
    }

    std::int64_t NowMs_;
    Options& Out_;
    std::string& Error_;
    Given Given_;
};

// getopt_long reports an unusable option as '?': an unknown short letter (optopt holds it), an
// unknown or ambiguous long name (optopt 0, the word just consumed), or a value given with "="
// to an option that takes none (optopt is that option's code).
std::string UnknownOption(char** Argv) {
    if (optopt != 0) {
        for (const OptionDef& def : kOptions) {
            if (def.Key == optopt) return Spelling(def.Key) + " takes no value";
        }
        return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    }
    std::string word = Argv[optind - 1];
    return "unknown or ambiguous option '" + word.substr(0, word.find('=')) + "'";
}

}  // namespace

bool ParseTime(const std::string& Text, std::int64_t NowMs, std::int64_t& OutMs) {
    return ParseRelative(Text, NowMs, OutMs) || ParseAbsolute(Text, OutMs);
}

std::string TopKeyList() {
    std::string list;
    for (const history::TopKey key :
         {history::TopKey::Source, history::TopKey::Destination, history::TopKey::Conversation,
          history::TopKey::Protocol, history::TopKey::SourcePort, history::TopKey::DestinationPort,
          history::TopKey::Exporter, history::TopKey::InputIf, history::TopKey::OutputIf, history::TopKey::SourceAS,
          history::TopKey::DestinationAS, history::TopKey::SourceCountry, history::TopKey::DestinationCountry,
          history::TopKey::SourceAsn, history::TopKey::DestinationAsn}) {
        if (!list.empty()) list += ", ";
        list += history::TopKeyName(key);
    }
    return list;
}

Request ParseArguments(int Argc, char** Argv, std::int64_t NowMs, Options& Out, std::string& Error) {
    std::vector<option> longOptions;
    // "+": stop at the first word that is no option, so that a stray word is refused where it stood;
    // ":": a missing value comes back as ':', not '?'.
    std::string shortOptions = "+:";
    for (const OptionDef& def : kOptions) {
        longOptions.push_back({def.Name, def.TakesValue ? required_argument : no_argument, nullptr, def.Key});
        if (def.Key < 256) {
            shortOptions += static_cast<char>(def.Key);
            if (def.TakesValue) shortOptions += ':';
        }
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;
    optind = 0;  // glibc's full restart, so a second call parses afresh

    Parser parser(NowMs, Out, Error);
    bool help = false;
    bool version = false;
    for (int key; (key = ::getopt_long(Argc, Argv, shortOptions.c_str(), longOptions.data(), nullptr)) != -1;) {
        if (key == '?') return parser.Refuse(UnknownOption(Argv));
        if (key == ':') return parser.Refuse(Spelling(optopt) + " needs a value");
        if (key == 'h') {
            help = true;
        } else if (key == kProgramVersion) {
            version = true;
        } else if (!parser.Apply(key, optarg != nullptr ? optarg : "")) {
            return Request::UsageError;
        }
    }
    if (optind < Argc) return parser.Refuse(std::string("unexpected argument '") + Argv[optind] + "'");
    if (help) return Request::Help;
    if (version) return Request::Version;
    return parser.Finish();
}

std::string UsageText() {
    return "Usage: nf-query [options] --count\n"
           "       nf-query [options] --top KEY [--by bytes|packets|flows] [-n N]\n"
           "       nf-query [options] --flows [-n N]\n"
           "\n"
           "Answers questions from the flow history that the collector keeps in its data folder,\n"
           "also while the collector is writing it, or from the flows it sends to ClickHouse.\n"
           "An option's value follows it as --from=-1h, --from -1h, -n 5 or -n5.\n"
           "\n"
           "Actions (exactly one):\n"
           "      --count               the number of flows\n"
           "      --top KEY             the keys with the most traffic; KEY is one of\n"
           "                            " +
           TopKeyList() +
           "\n"
           "                            (src-as and dst-as as the exporter sent them; src-country,\n"
           "                            dst-country, src-asn and dst-asn from the location database)\n"
           "      --flows               the flows themselves, oldest first\n"
           "\n"
           "Options:\n"
           "      --data-dir DIR        the collector's data folder, or its history/ folder (default\n"
           "                            $XDG_DATA_HOME/netflow-collector/, else\n"
           "                            ~/.local/share/netflow-collector/)\n"
           "      --clickhouse URL      ask the flows the collector sends to a ClickHouse server\n"
           "                            instead, e.g. http://127.0.0.1:8123/?database=netflow;\n"
           "                            user and password as http://USER:PASSWORD@HOST:PORT/?...\n"
           "      --clickhouse-password-file FILE\n"
           "                            with --clickhouse: the password on the file's first line, or\n"
           "                            USER:PASSWORD when the URL names no user\n"
           "      --from TIME           start of the span, included (default: one hour before --to)\n"
           "      --to TIME             end of the span, excluded (default: now)\n"
           "      --filter EXPR         blank-separated terms that must all match: an address or\n"
           "                            prefix (source, destination or exporter), a port (source or\n"
           "                            destination), a protocol (tcp, proto:17), exporter:ADDRESS[/BITS]\n"
           "      --by MEASURE          with --top: rank by bytes (default), packets or flows, scaled\n"
           "                            by the sampling rate\n"
           "  -n, --limit N             rows of --top (default 10), or flows of --flows (default 1000;\n"
           "                            0: all)\n"
           "      --format FORMAT       table (default), csv (one header line) or json (one object a line)\n"
           "      --location-db FILE    the location database that src-country, dst-country, src-asn,\n"
           "                            dst-asn and the flow lists' countries and AS numbers come from\n"
           "                            (default " +
           std::string(names::kLocationDatabase) +
           ")\n"
           "      --resolve             with --top or --flows: host names beside the addresses, from the\n"
           "                            DNS (waits 5 s at most in all; names not known by then are left out)\n"
           "      --dns-server ADDRESS[:PORT]\n"
           "                            the DNS server --resolve asks (default: the first nameserver of\n"
           "                            /etc/resolv.conf); nothing is asked without --resolve\n"
           "  -h, --help                this text\n"
           "      --version             the program's version\n"
           "\n"
           "TIME is local time such as 2026-12-10T14:00, 2026-12-10 14:00:05.250 or 2026-12-10\n"
           "(midnight), optionally with Z or an offset such as +01:00; or -30s, -30m, -1h, -7d\n"
           "before now, or now.\n"
           "Exit status: 0 answered (also when nothing matched), 1 no readable history, a server\n"
           "that cannot be reached or refuses, or a failed query, 2 bad arguments.\n";
}

}  // namespace query
