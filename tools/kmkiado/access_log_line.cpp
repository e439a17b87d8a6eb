/*
 * Parses one line of nginx's combined log format into an AgentRequest. ReadAccessLogLine walks the
 * line with a LineCursor, which remembers the first mismatch, so every step can run without checks
 * and failure is tested once at the end. It then checks the shape of each field and reads the time
 * with ReadTime. The user agent prefix decides between another client and our agent, whose two
 * versions ReadAgent splits off. The views filled in point into the line, and request is changed
 * only for LineKind::Agent.
 */
#include "tools/kmkiado/access_log_line.h"

#include <array>
#include <optional>

namespace km::kmkiado {
namespace {

constexpr std::string_view kAgentName = "KMletolto/";
constexpr std::string_view kProductName = " KorMalva/";
constexpr std::string_view kUnknownInstalled = "xxx";
// An IPv6 address with an embedded IPv4 one is the longest text of an address.
constexpr size_t kMaxAddressLength = 45;
// A number part of a version has at most nine digits, so it stays below 10^9.
constexpr size_t kMaxVersionNumberDigits = 9;
// Only its length (26) is used. The fixed offsets in ReadTime follow this layout: separators at 2,
// 6, 11, 14, 17 and 20, and the sign at 21.
constexpr std::string_view kTimeForm = "dd/Mon/yyyy:HH:MM:SS +hhmm";
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kDayS = 24 * 60 * 60;

// A cursor over the line that fails for good at the first text that does not fit.
class LineCursor {
public:
    explicit LineCursor(std::string_view line) : rest_(line) {}

    bool Failed() const { return failed_; }
    std::string_view Rest() const { return rest_; }

    void Expect(std::string_view text) {
        // substr clamps to the rest, so a rest shorter than text is simply a mismatch. After a
        // failure every later call fails as well.
        if (!failed_ && rest_.substr(0, text.size()) == text) {
            rest_.remove_prefix(text.size());
        } else {
            failed_ = true;
        }
    }

    // The text up to the next stop character (not taken), at least one character.
    std::string_view Until(char stop) {
        // The stop character stays in the rest, which is why callers follow Until(' ') with an
        // Expect that begins with a blank. An empty field (stop at position 0) fails.
        const size_t end = failed_ ? std::string_view::npos : rest_.find(stop);
        if (end == std::string_view::npos || end == 0) {
            failed_ = true;
            return {};
        }
        const std::string_view taken = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return taken;
    }

    // The text up to the next double quote, which nginx escapes inside a field, and the quote.
    std::string_view Quoted() {
        Expect("\"");
        // Unlike Until, an empty quoted field is accepted. The closing quote is consumed, but not
        // returned.
        const size_t end = failed_ ? std::string_view::npos : rest_.find('"');
        if (end == std::string_view::npos) {
            failed_ = true;
            return {};
        }
        const std::string_view taken = rest_.substr(0, end);
        rest_.remove_prefix(end + 1);
        return taken;
    }

    std::string_view Take(size_t size) {
        // Takes exactly size characters, or fails when fewer are left.
        if (failed_ || rest_.size() < size) {
            failed_ = true;
            return {};
        }
        const std::string_view taken = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return taken;
    }

private:
    std::string_view rest_;
    bool failed_ = false;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool AllDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!IsDigit(c)) {
            return false;
        }
    }
    return true;
}

// The number of a fixed-width field of digits, or nothing.
std::optional<int> Number(std::string_view digits) {
    // Called only with fields of two or four digits, so value cannot overflow int. A blank in the
    // field, as in " 1", fails AllDigits.
    if (!AllDigits(digits)) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

bool IsAddress(std::string_view text) {
    if (text.empty() || text.size() > kMaxAddressLength) {
        return false;
    }
    for (const char c : text) {
        const bool hex = IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '.' && c != ':') {
            return false;
        }
    }
    return true;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
    // Counts years from March, so a leap day falls at the end of the counted year. year - 399
    // makes the division round down for negative years. For 1970-01-01: year 1969, era 4,
    // yearOfEra 369, shiftedMonth 10, dayOfYear 306, dayOfEra 135080, and 4 * 146097 + 135080 -
    // 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const int shiftedMonth = month > 2 ? month - 3 : month + 9;
    const std::int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

int DaysInMonth(int year, int month) {
    // month must lie in 1 to 12. ReadTime calls this only after month == 0 and a missing year have
    // been ruled out, earlier in the same condition.
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[size_t(month - 1)];
}

// Reads "dd/Mon/yyyy:HH:MM:SS +hhmm" into the day and the moment.
bool ReadTime(std::string_view text, AgentRequest& request) {
    // The fixed separators and the sign are checked first, so the Number calls below see only
    // their digit fields.
    if (text.size() != kTimeForm.size() || text[2] != '/' || text[6] != '/' || text[11] != ':' ||
        text[14] != ':' || text[17] != ':' || text[20] != ' ' ||
        (text[21] != '+' && text[21] != '-')) {
        return false;
    }
    const std::string_view monthName = text.substr(3, 3);
    int month = 0;
    for (size_t i = 0; i < kMonths.size(); ++i) {
        if (kMonths[i] == monthName) {
            month = int(i) + 1;
        }
    }
    const auto day = Number(text.substr(0, 2));
    const auto year = Number(text.substr(7, 4));
    const auto hour = Number(text.substr(12, 2));
    const auto minute = Number(text.substr(15, 2));
    const auto second = Number(text.substr(18, 2));
    const auto offsetHours = Number(text.substr(22, 2));
    const auto offsetMinutes = Number(text.substr(24, 2));
    if (month == 0 || !day || !year || !hour || !minute || !second || !offsetHours ||
        !offsetMinutes || *day < 1 || *day > DaysInMonth(*year, month) || *hour > 23 ||
        *minute > 59 || *second > 60 || *offsetHours > 14 || *offsetMinutes > 59) {
        return false;
    }
    const int offsetSign = text[21] == '-' ? -1 : 1;
    // day is the server's own local date. instant subtracts the offset to get UTC:
    // 01/Jan/2025:01:00:00 +0100 gives day * 86400 + 3600 - 3600, midnight UTC of that day.
    request.day = DaysFromCivil(*year, month, *day);
    request.instant = request.day * kDayS + *hour * 3600 + *minute * 60 + *second -
                      offsetSign * (*offsetHours * 3600 + *offsetMinutes * 60);
    return true;
}

// Reads "KMletolto/V KorMalva/W"; false when the agent's name is followed by anything else.
bool ReadAgent(std::string_view userAgent, AgentRequest& request) {
    // The caller has already matched kAgentName at the start, so the prefix is cut without a
    // check.
    userAgent.remove_prefix(kAgentName.size());
    const size_t product = userAgent.find(kProductName);
    if (product == std::string_view::npos) {
        return false;
    }
    const std::string_view agentVersion = userAgent.substr(0, product);
    // installed is everything after the first " KorMalva/", so trailing text makes it fail
    // IsVersionText, and an empty agent version fails too.
    const std::string_view installed = userAgent.substr(product + kProductName.size());
    if (!IsVersionText(agentVersion) ||
        !(IsVersionText(installed) || installed == kUnknownInstalled)) {
        return false;
    }
    request.agentVersion = agentVersion;
    request.installedVersion = installed;
    return true;
}

} // namespace

bool IsVersionText(std::string_view text) {
    if (!text.empty() && text.front() == 'v') {
        text.remove_prefix(1);
    }
    int numbers = 0;
    while (true) {
        const size_t dot = text.find('.');
        const std::string_view number = text.substr(0, dot);
        if (!AllDigits(number) || number.size() > kMaxVersionNumberDigits || ++numbers > 3) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(dot + 1);
    }
}

LineKind ReadAccessLogLine(std::string_view line, AgentRequest& request) {
    LineCursor cursor(line);
    // Every step runs even after a failure, since the cursor turns the later calls into no-ops.
    // The user field is read and dropped, but it must not be empty.
    const std::string_view address = cursor.Until(' ');
    cursor.Expect(" - ");
    cursor.Until(' ');
    cursor.Expect(" [");
    const std::string_view time = cursor.Take(kTimeForm.size());
    cursor.Expect("] ");
    // The request field and, further on, the referer are skipped.
    cursor.Quoted();
    cursor.Expect(" ");
    const std::string_view status = cursor.Until(' ');
    cursor.Expect(" ");
    const std::string_view bytes = cursor.Until(' ');
    cursor.Expect(" ");
    cursor.Quoted();
    cursor.Expect(" ");
    const std::string_view userAgent = cursor.Quoted();
    const std::string_view rest = cursor.Rest();
    AgentRequest read;
    // Everything else must parse before the user agent is looked at, so a damaged line of another
    // client is Malformed, not OtherAgent. ReadTime comes last in the condition, so it sees a
    // 26-character time only when the cursor did not fail.
    if (cursor.Failed() || !IsAddress(address) || status.size() != 3 || !AllDigits(status) ||
        !AllDigits(bytes) || !(rest.empty() || rest.front() == ' ') || !ReadTime(time, read)) {
        return LineKind::Malformed;
    }
    if (userAgent.substr(0, kAgentName.size()) != kAgentName) {
        return LineKind::OtherAgent;
    }
    if (!ReadAgent(userAgent, read)) {
        return LineKind::Malformed;
    }
    read.address = address;
    // read is filled in a local and copied over only here, so request stays untouched for the
    // other kinds.
    request = read;
    return LineKind::Agent;
}

} // namespace km::kmkiado
