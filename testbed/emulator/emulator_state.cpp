/*
 * Loads an emulator's state from line-based text, in which global transmit_retry and fail lines
 * come first and then [slot N] sections each describe one token slot. ParseState splits the text
 * into lines, keeps them in the state and hands them one at a time to Parser. Parser tracks the
 * current slot and the keys seen in it, and checks each finished slot with Finish. Slot keys about
 * the user PIN record their line index, so RewriteWithNewPin can rebuild the same text with a new
 * PIN hash while leaving other lines as they were read.
 */
#include "testbed/emulator/emulator_state.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "testbed/pin_hash.h"

namespace emulator {
namespace {

// An all-blank input yields an empty string, which Line treats as a line to skip.
std::string Trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// A comment starts at # or ; at the start of the line or after a blank.
std::string StripComment(const std::string& line)
{
    // Only a marker at the line start or after whitespace counts, so "key = a#b" is kept whole
    // while "key = a #b" becomes "key = a ".
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((line[i] == '#' || line[i] == ';') &&
            (i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1]))))
            return line.substr(0, i);
    }
    return line;
}

// Decimal, or hexadecimal with a 0x prefix.
bool ParseNumber(const std::string& s, unsigned long& out)
{
    int base = 10;
    const char* b = s.data();
    const char* e = b + s.size();
    // The prefix is taken only when digits follow it, so "0x1F" gives 31 in base 16, while "0x"
    // alone stays base 10 and fails once from_chars stops after the 0.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        b += 2;
    }
    if (b == e)
        return false;
    auto [p, ec] = std::from_chars(b, e, out, base);
    // Every character must be consumed and the value must fit, so "12a" and an out-of-range number
    // both fail.
    return ec == std::errc() && p == e;
}

bool ParseHex(const std::string& s, std::vector<uint8_t>& out)
{
    // An odd digit count is rejected before decoding; the buffer is sized to one byte per two
    // digits.
    if (s.size() % 2 != 0)
        return false;
    out.resize(s.size() / 2);
    return decode_hex(s, out.data(), out.size());
}

bool ParseBool(const std::string& s, bool& out)
{
    // Only these exact lowercase spellings are accepted, so "True" fails.
    if (s == "true" || s == "yes" || s == "1") {
        out = true;
        return true;
    }
    if (s == "false" || s == "no" || s == "0") {
        out = false;
        return true;
    }
    return false;
}

// A final newline adds no empty line, while "a\n\nb" yields "a", "", "b"; a trailing carriage
// return is dropped so CRLF text parses like LF text.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// Holds the parse position across calls: m_slot is null until the first section and then points at
// the slot being filled, and m_seen holds the keys given in that slot.
class Parser
{
public:
    Parser(const std::string& folder, const std::set<std::string>& knownCalls, EmulatorState& out)
        : m_folder(folder), m_knownCalls(knownCalls), m_out(out)
    {
    }

    bool Line(std::size_t index, const std::string& raw, std::string& why)
    {
        std::string line = Trim(StripComment(raw));
        if (line.empty())
            return true;
        if (line.front() == '[')
            return Section(index, line, why);
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            why = "expected key = value or [slot N]";
            return false;
        }
        std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        // Before any section, keys are global and may repeat: each fail line adds another rule and
        // a later transmit_retry overwrites an earlier one.
        if (m_slot == nullptr)
            return GlobalKey(key, value, why);
        // Within a slot each key may appear once; m_seen is cleared when the next section starts.
        if (!m_seen.insert(key).second) {
            why = "key '" + key + "' given twice in one slot";
            return false;
        }
        return SlotKey(index, key, value, why);
    }

    // Checks the slot that is ending; called before each new section and once after the last line,
    // and passes when no slot has been started yet.
    bool Finish(std::string& why)
    {
        if (m_slot != nullptr && m_seen.count("serial") && m_seen.count("serial_hex")) {
            why = "slot has both serial and serial_hex";
            return false;
        }
        // The slot's own "empty" key is one entry in m_seen, so any further key makes the check
        // fail.
        if (m_slot != nullptr && m_slot->empty && m_seen.size() > 1) {
            why = "an empty slot has no token to describe";
            return false;
        }
        return true;
    }

private:
    bool Section(std::size_t index, const std::string& line, std::string& why)
    {
        if (!Finish(why))
            return false;
        unsigned long id = 0;
        // For "[slot 3]", the shortest accepted form at 8 characters, the text between index 5 and
        // the closing bracket is " 3", which trims to 3; "0x" hex ids are accepted too.
        if (line.size() < 8 || line.back() != ']' || line.compare(0, 5, "[slot") != 0 ||
            !std::isspace(static_cast<unsigned char>(line[5])) ||
            !ParseNumber(Trim(line.substr(5, line.size() - 6)), id)) {
            why = "expected a section [slot N]";
            return false;
        }
        auto [it, added] = m_out.slots.try_emplace(id);
        if (!added) {
            why = "slot " + std::to_string(id) + " defined twice";
            return false;
        }
        // The pointer refers to the map element, which stays in place as later slots are added.
        m_slot = &it->second;
        // A slot with no serial key gets a serial of kSerialBytes spaces.
        m_slot->serial.assign(kSerialBytes, ' ');
        m_slot->sectionLine = index;
        m_seen.clear();
        return true;
    }

    bool GlobalKey(const std::string& key, const std::string& value, std::string& why)
    {
        if (key == "transmit_retry") {
            if (!ParseNumber(value, m_out.transmitRetry)) {
                why = "transmit_retry needs a number";
                return false;
            }
            return true;
        }
        if (key == "fail") {
            std::istringstream words(value);
            std::string call, rv, count, extra;
            // Missing words stay empty; a fourth word lands in extra and makes the rule invalid.
            words >> call >> rv >> count >> extra;
            FaultRule rule;
            rule.call = call;
            unsigned long n = 0;
            if (!m_knownCalls.count(call)) {
                why = "fail names an unknown call";
                return false;
            }
            if (!ParseNumber(rv, rule.rv) || !extra.empty()) {
                why = "fail needs: call result [count]";
                return false;
            }
            if (!count.empty()) {
                // "fail = C_Login 0x101 2" gives rv 257 with remaining 2; a count of 0 is refused,
                // and without a count remaining keeps its default.
                if (!ParseNumber(count, n) || n == 0) {
                    why = "fail count must be a number of at least 1";
                    return false;
                }
                rule.remaining = static_cast<long>(n);
            }
            m_out.faults.push_back(rule);
            return true;
        }
        why = "unknown key '" + key + "' before the first [slot N]";
        return false;
    }

    bool SlotKey(std::size_t index, const std::string& key, const std::string& value,
                 std::string& why)
    {
        TokenSlot& slot = *m_slot;
        if (key == "empty") {
            if (!ParseBool(value, slot.empty)) {
                why = "empty needs true or false";
                return false;
            }
            return true;
        }
        if (key == "serial") {
            if (value.size() > kSerialBytes) {
                why = "serial is longer than 16 characters";
                return false;
            }
            slot.serial = value;
            // Shorter serials are padded with spaces to exactly kSerialBytes.
            slot.serial.resize(kSerialBytes, ' ');
            return true;
        }
        if (key == "serial_hex") {
            std::vector<uint8_t> bytes;
            if (!ParseHex(value, bytes) || bytes.size() > kSerialBytes) {
                why = "serial_hex needs up to 16 bytes as hexadecimal digits";
                return false;
            }
            slot.serial.assign(bytes.begin(), bytes.end());
            slot.serial.resize(kSerialBytes, ' ');
            return true;
        }
        if (key == "cert_file") {
            std::string path = value;
            // A relative path is resolved against the folder of the state file; a path starting
            // with / is used as given.
            if (path.empty() || path.front() != '/')
                path = m_folder + "/" + path;
            std::string bytes;
            // An empty value is refused on its own, since the joined path would then name only the
            // folder.
            if (value.empty() || !ReadWholeFile(path, bytes)) {
                why = "cannot read cert_file";
                return false;
            }
            slot.certificate.assign(bytes.begin(), bytes.end());
            slot.hasCertificate = true;
            return true;
        }
        if (key == "user_pin_sha256") {
            std::vector<uint8_t> bytes;
            if (!ParseHex(value, bytes) || bytes.size() != 32) {
                why = "user_pin_sha256 needs 64 hexadecimal digits";
                return false;
            }
            slot.pinHash.emplace();
            std::copy(bytes.begin(), bytes.end(), slot.pinHash->begin());
            // These recorded line indices let RewriteWithNewPin replace exactly the line that set
            // the value.
            slot.pinHashLine = index;
            return true;
        }
        if (key == "user_pin_blocked") {
            if (!ParseBool(value, slot.pinBlocked)) {
                why = "user_pin_blocked needs true or false";
                return false;
            }
            slot.pinBlockedLine = index;
            return true;
        }
        if (key == "user_pin_tries_left") {
            unsigned long left = 0;
            // The tries count is limited to 0 through kUserPinTries.
            if (!ParseNumber(value, left) || left > kUserPinTries) {
                why = "user_pin_tries_left needs a number from 0 to 3";
                return false;
            }
            slot.pinTriesLeft = left;
            slot.pinTriesLine = index;
            return true;
        }
        why = "unknown key '" + key + "' in a slot";
        return false;
    }

    // The referenced objects must outlive the parser, and m_out is filled in place as lines are
    // read.
    const std::string& m_folder;
    const std::set<std::string>& m_knownCalls;
    EmulatorState& m_out;
    TokenSlot* m_slot = nullptr;
    std::set<std::string> m_seen;
};

} // namespace

bool ReadWholeFile(const std::string& path, std::string& out)
{
    // The file is read in binary mode so certificate bytes pass through unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool ParseState(const std::string& text, const std::string& folder,
                const std::set<std::string>& knownCalls, EmulatorState& out, std::string& error)
{
    // Earlier contents of out are discarded, so a failed parse leaves a partly filled state rather
    // than the old one.
    out = EmulatorState{};
    out.lines = SplitLines(text);
    Parser parser(folder, knownCalls, out);
    std::string why;
    for (std::size_t i = 0; i < out.lines.size(); ++i) {
        if (!parser.Line(i, out.lines[i], why)) {
            error = "line " + std::to_string(i + 1) + ": " + why;
            return false;
        }
    }
    if (!parser.Finish(why)) {
        error = "last slot: " + why;
        return false;
    }
    return true;
}

std::string RewriteWithNewPin(const EmulatorState& state, CK_SLOT_ID slotId,
                              const std::array<uint8_t, 32>& pinHash)
{
    // at throws std::out_of_range if the slot was never defined in the text.
    const TokenSlot& slot = state.slots.at(slotId);
    const std::string hashLine =
        "user_pin_sha256 = " + hex_text(pinHash.data(), pinHash.size(), false);
    const std::string blockedLine = "user_pin_blocked = false";

    std::string text;
    for (std::size_t i = 0; i < state.lines.size(); ++i) {
        // The new hash and an unblocked flag replace the slot's recorded lines, and any tries_left
        // line is removed from the output.
        if (slot.pinHashLine == i)
            text += hashLine;
        else if (slot.pinBlockedLine == i)
            text += blockedLine;
        else if (slot.pinTriesLine == i)
            continue;
        else
            text += state.lines[i];
        // Every emitted line ends in a newline, so the output always ends with one even when the
        // input did not.
        text += '\n';
        // If the slot had no hash or blocked line, one is inserted right after its section header
        // so the new PIN reaches that slot.
        if (i == slot.sectionLine) {
            if (!slot.pinHashLine)
                text += hashLine + '\n';
            if (!slot.pinBlockedLine)
                text += blockedLine + '\n';
        }
    }
    return text;
}

} // namespace emulator
