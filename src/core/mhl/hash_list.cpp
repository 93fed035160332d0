/*
 * Writes and reads the two XML documents of an ASC MHL history, the generation and the chain, and
 * makes and parses the dates and file names that go with them. Both writers send text through
 * Writer, which keeps carriage returns intact. Both readers walk a token stream, gather one record
 * at a time and add it to the result at its end tag. They track how deep they are by hand, so a
 * branch that consumes an element's end tag must also undo its entry. Unreadable XML and paths
 * that lead outside the folder end in a RuntimeError, never in a partial list.
 */
#include "core/mhl/hash_list.hpp"

#include <fmt/format.h>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <charconv>
#include <set>
#include <vector>

#include "core/errors.hpp"

namespace tavrel::mhl {

namespace {

// The length is passed along because a string_view need not end in a NUL.
QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string s(QStringView text) { return text.toString().toStdString(); }

// A writer that indents like the reference files, so that people who open
// a manifest in an editor can read it.
class Writer {
public:
    // The XML writer keeps a pointer to the byte array, so the array must outlive this object.
    explicit Writer(QByteArray& out) : _xml(&out) {
        _xml.setAutoFormatting(true);
        _xml.setAutoFormattingIndent(2);
        _xml.writeStartDocument();
    }
    QXmlStreamWriter* operator->() { return &_xml; }
    // A reader turns a carriage return written as such into a line feed; a
    // character reference keeps it, so that a name holding one reads back
    // as written.
    void characters(std::string_view text) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t cr = text.find('\r', start);
            // With no further carriage return, cr is npos and the count is so large that substr
            // stops at the end of the text. "a\rb" is written as "a", the reference, then "b".
            _xml.writeCharacters(q(text.substr(start, cr - start)));
            if (cr == std::string_view::npos) return;
            _xml.writeEntityReference(QStringLiteral("#13"));
            start = cr + 1;
        }
    }
    void text_element(std::string_view name, std::string_view text) {
        _xml.writeStartElement(q(name));
        characters(text);
        _xml.writeEndElement();
    }
    void finish() { _xml.writeEndDocument(); }

private:
    QXmlStreamWriter _xml;
};

[[noreturn]] void not_a(std::string_view what, std::string_view source, std::string_view why) {
    throw RuntimeError(fmt::format("{} is not a readable {}: {}", source, what, why));
}

std::optional<std::uint64_t> parse_count(QStringView text) {
    const std::string digits = s(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text has to be digits: "12x" stops early, an empty text or "-1" fails at once, and
    // a number over 64 bits reports an overflow. All of these give nothing, not a partial value.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

[[noreturn]] void refuse_path(std::string_view what, std::string_view source, std::string_view path,
                              std::string_view reason) {
    throw RuntimeError(fmt::format("{} {} names \"{}\", {}: refused, nothing it names is read.",
                                   what, source, path, reason));
}

// Compares with the words action_text writes, so the two directions stay in step. The match is
// exact, and a missing attribute arrives as empty text and gives nothing.
std::optional<HashAction> parse_action(QStringView text) {
    for (const HashAction action :
         {HashAction::Original, HashAction::Verified, HashAction::Failed}) {
        if (text == q(action_text(action))) return action;
    }
    return std::nullopt;
}

}  // namespace

std::string_view action_text(HashAction action) {
    switch (action) {
        case HashAction::Original:
            return "original";
        case HashAction::Verified:
            return "verified";
        case HashAction::Failed:
            return "failed";
    }
    // Reached only by a value outside the enum; such a value is written as a failure, not as a
    // good hash.
    return "failed";
}

// Judges the text alone and never asks the file system, so a link inside the folder is not noticed
// here. The result is the reason for a refusal, worded to fit into refuse_path's message; nothing
// means the path stays inside.
std::optional<std::string_view> outside_folder_reason(std::string_view path) {
    if (path.empty()) return "an empty path";
    if (path.find('\0') != std::string_view::npos) return "a path holding a NUL character";
    if (path.front() == '/' || path.front() == '\\') return "an absolute path";
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // "C:x" is refused even without a slash, since Windows reads it relative to the current folder
    // of drive C.
    if (path.size() >= 2 && letter(path[0]) && path[1] == ':') return "a path with a drive letter";
    // Either separator: the folder may be read on Windows.
    std::size_t start = 0;
    // Only a whole component counts: "a/../b" and "a\..\b" are refused, while "a..b" passes. After
    // the last component start becomes size + 1, which ends the loop; with a trailing separator
    // one empty component is looked at first.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return "a path that climbs out with \"..\"";
        start = end + 1;
    }
    return std::nullopt;
}

std::string xml_date_time(std::int64_t seconds) {
    const QDateTime when = QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc());
    // The fixed "+00:00" is true only because the time was made in UTC above; 0 gives
    // "1970-01-01T00:00:00+00:00".
    return when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString() + "+00:00";
}

std::optional<std::int64_t> parse_xml_date_time(std::string_view text) {
    // An offset in the text is honoured, so "1970-01-01T01:00:00+01:00" gives 0; a text without
    // one is taken as local time. Fractions of a second are accepted but dropped by the conversion
    // to whole seconds.
    const QDateTime when = QDateTime::fromString(q(text), Qt::ISODateWithMs);
    if (!when.isValid()) return std::nullopt;
    return when.toSecsSinceEpoch();
}

std::string generation_file_name(int number, std::string_view folder_name, std::int64_t when) {
    const QDateTime time = QDateTime::fromSecsSinceEpoch(when, QTimeZone::utc());
    // Number 3, folder "A001" and time 0 give "0003_A001_1970-01-01_000000Z" and the extension.
    // The time has no colons, which Windows refuses in names. Four digits is a minimum: 10000 is
    // written with five, which generation_number_of also accepts.
    return fmt::format("{:04}_{}_{}Z{}", number, folder_name,
                       time.toString(QStringLiteral("yyyy-MM-dd_HHmmss")).toStdString(),
                       GENERATION_EXTENSION);
}

std::optional<int> generation_number_of(std::string_view file_name) {
    std::size_t digits = 0;
    while (digits < file_name.size() && file_name[digits] >= '0' && file_name[digits] <= '9')
        ++digits;
    // "0012_A001" gives 12, but "12_A001" has too few digits. After the digits must come "_" or
    // exactly the extension, so "0012x" is no generation name either.
    if (digits < 4) return std::nullopt;
    const std::string_view rest = file_name.substr(digits);
    if (!rest.starts_with('_') && rest != GENERATION_EXTENSION) return std::nullopt;
    int number = 0;
    const auto [end, error] = std::from_chars(file_name.data(), file_name.data() + digits, number);
    // A run of digits too long for an int, such as "99999999999_", overflows here and counts as no
    // number.
    if (error != std::errc() || end != file_name.data() + digits) return std::nullopt;
    return number;
}

// ---------------------------------------------------------------------------
// Generations

std::string hash_list_to_xml(const HashList& list) {
    // The inner block ends the writer's life before the bytes are taken from out.
    QByteArray out;
    {
        Writer xml(out);
        // Must come before the root element is started, so that the declaration lands on the root.
        // The elements below are written by bare name and belong to the namespace through it.
        xml->writeDefaultNamespace(q(MHL_NAMESPACE));
        xml->writeStartElement(q(MHL_NAMESPACE), QStringLiteral("hashlist"));
        xml->writeAttribute(QStringLiteral("version"), QStringLiteral("2.0"));

        xml->writeStartElement(QStringLiteral("creatorinfo"));
        xml.text_element("creationdate", xml_date_time(list.creation_date));
        xml.text_element("hostname", list.hostname);
        xml->writeStartElement(QStringLiteral("tool"));
        xml->writeAttribute(QStringLiteral("version"), q(list.tool_version));
        // Written by hand because text_element has no room for the version attribute, which must
        // follow the start tag before any text.
        xml.characters(list.tool_name);
        xml->writeEndElement();
        xml->writeEndElement();

        xml->writeStartElement(QStringLiteral("processinfo"));
        xml.text_element("process", list.process);
        // The format wants at least one pattern inside an ignore element.
        if (!list.ignore_patterns.empty()) {
            xml->writeStartElement(QStringLiteral("ignore"));
            for (const std::string& pattern : list.ignore_patterns)
                xml.text_element("pattern", pattern);
            xml->writeEndElement();
        }
        xml->writeEndElement();

        // Likewise at least one hash inside hashes.
        if (!list.hashes.empty()) {
            xml->writeStartElement(QStringLiteral("hashes"));
            for (const FileHash& hash : list.hashes) {
                xml->writeStartElement(QStringLiteral("hash"));
                xml->writeStartElement(QStringLiteral("path"));
                xml->writeAttribute(QStringLiteral("size"), QString::number(hash.size));
                // A time of 0 or less stands for an unknown one and leaves the attribute out,
                // rather than recording a date in 1970.
                if (hash.modified > 0) {
                    xml->writeAttribute(QStringLiteral("lastmodificationdate"),
                                        q(xml_date_time(hash.modified)));
                }
                xml.characters(hash.path);
                xml->writeEndElement();
                // The XXH3-128 value is the one hash written for a file; other_hashes, which the
                // reader fills, is not written back.
                xml->writeStartElement(QStringLiteral("xxh128"));
                xml->writeAttribute(QStringLiteral("action"), q(action_text(hash.action)));
                xml->writeAttribute(QStringLiteral("hashdate"), q(xml_date_time(hash.hash_date)));
                xml.characters(hash.xxh128);
                xml->writeEndElement();
                xml->writeEndElement();
            }
            xml->writeEndElement();
        }

        xml->writeEndElement();
        xml.finish();
    }
    return out.toStdString();
}

HashList hash_list_from_xml(std::string_view text, std::string_view source) {
    constexpr std::string_view WHAT = "ASC MHL generation";
    QXmlStreamReader xml(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    HashList list;
    // The names of the open elements, to tell a file's path from the path of
    // a directory hash or a reference.
    std::vector<QString> open;
    // Holds a value only between the start and end tags of a hash, so the branches below that test
    // it ignore a path or hash value found elsewhere.
    std::optional<FileHash> hash;
    const auto inside = [&open](std::initializer_list<const char*> names) {
        if (open.size() < names.size()) return false;
        // Compares the innermost names only: with hashlist, hashes, hash, path open, {"hash",
        // "path"} matches the last two, and {"hashes", "hash"} does not.
        std::size_t i = open.size() - names.size();
        for (const char* name : names) {
            if (open[i++] != QLatin1String(name)) return false;
        }
        return true;
    };
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            // The root is checked before anything is stored, so another kind of XML document is
            // refused outright instead of reading as an empty list.
            if (open.empty() && (xml.name() != QLatin1String("hashlist") ||
                                 xml.namespaceUri() != q(MHL_NAMESPACE))) {
                not_a(WHAT, source, "the root is not an urn:ASC:MHL:v2.0 hashlist");
            }
            if (xml.namespaceUri() != q(MHL_NAMESPACE)) {
                // Another vocabulary, such as metadata: not ours to read.
                xml.skipCurrentElement();
                continue;
            }
            open.push_back(xml.name().toString());
            // Taken before any branch calls readElementText, which moves the reader past the start
            // tag the attributes belong to.
            const QXmlStreamAttributes attributes = xml.attributes();
            if (inside({"hashes", "hash"})) {
                hash.emplace();
            } else if (hash && inside({"hash", "path"})) {
                const auto size = parse_count(attributes.value(QStringLiteral("size")));
                // A missing or malformed size is recorded as 0 and does not make the whole list
                // unreadable.
                hash->size = size.value_or(0);
                if (const auto date = parse_xml_date_time(
                        s(attributes.value(QStringLiteral("lastmodificationdate")))))
                    hash->modified = *date;
                hash->path = s(xml.readElementText());
                if (const auto reason = outside_folder_reason(hash->path))
                    refuse_path(WHAT, source, hash->path, *reason);
                // readElementText has already consumed the end tag, so no EndElement token will
                // follow to pop this name. Without this pop, and its like in the other branches,
                // every later test of the open names would be off by one.
                open.pop_back();
            } else if (hash && inside({"hash", "xxh128"})) {
                const auto action = parse_action(attributes.value(QStringLiteral("action")));
                // A hash whose action is absent or not one of the three known words counts as
                // original.
                hash->action = action.value_or(HashAction::Original);
                if (const auto date =
                        parse_xml_date_time(s(attributes.value(QStringLiteral("hashdate")))))
                    hash->hash_date = *date;
                hash->xxh128 = s(xml.readElementText().trimmed().toLower());
                open.pop_back();
            } else if (const std::string name = s(xml.name().toString());
                       hash && open.size() >= 2 && open[open.size() - 2] == QLatin1String("hash") &&
                       is_known_hash_format(name)) {
                const auto action = parse_action(attributes.value(QStringLiteral("action")));
                QString value = xml.readElementText().trimmed();
                // Hex digits mean the same in either case and are kept in lower case; in a C4 id
                // "A" and "a" are different digits, so its case must stay.
                if (name != "c4") value = value.toLower();
                hash->other_hashes.push_back(
                    HashValue{name, s(value), action.value_or(HashAction::Original)});
                open.pop_back();
            } else if (inside({"creatorinfo", "creationdate"})) {
                // An unreadable creation date becomes 0; the generation is still read.
                list.creation_date = parse_xml_date_time(s(xml.readElementText())).value_or(0);
                open.pop_back();
            } else if (inside({"creatorinfo", "hostname"})) {
                list.hostname = s(xml.readElementText());
                open.pop_back();
            } else if (inside({"creatorinfo", "tool"})) {
                list.tool_version = s(attributes.value(QStringLiteral("version")));
                list.tool_name = s(xml.readElementText());
                open.pop_back();
            } else if (inside({"processinfo", "process"})) {
                list.process = s(xml.readElementText());
                open.pop_back();
            } else if (inside({"processinfo", "ignore", "pattern"})) {
                list.ignore_patterns.push_back(s(xml.readElementText()));
                open.pop_back();
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // The name is popped only after this test, so the element being closed is still the
            // innermost one. A record is stored here and not earlier because its path and hashes
            // are all known only now.
            if (hash && inside({"hashes", "hash"})) {
                // Catches a record with no path element at all; a path element that is empty was
                // already refused when it was read.
                if (hash->path.empty()) not_a(WHAT, source, "a hash without a path");
                list.hashes.push_back(std::move(*hash));
                // An optional that was moved from still holds a value, so it has to be emptied for
                // the tests of hash to fail between records.
                hash.reset();
            }
            if (!open.empty()) open.pop_back();
        }
    }
    // atEnd is also true after a parse error, so broken or truncated XML leaves the loop quietly.
    // This check keeps the records read up to then from passing as a whole generation.
    if (xml.hasError()) not_a(WHAT, source, xml.errorString().toStdString());
    return list;
}

// ---------------------------------------------------------------------------
// Chain

std::string chain_to_xml(const std::vector<ChainEntry>& chain) {
    QByteArray out;
    {
        Writer xml(out);
        xml->writeDefaultNamespace(q(MHL_DIRECTORY_NAMESPACE));
        xml->writeStartElement(q(MHL_DIRECTORY_NAMESPACE), QStringLiteral("ascmhldirectory"));
        // Entries are written in the order given, with their own numbers; the rules chain_from_xml
        // enforces, such as unique numbers and paths, are not checked here and are the caller's to
        // keep.
        for (const ChainEntry& entry : chain) {
            xml->writeStartElement(QStringLiteral("hashlist"));
            xml->writeAttribute(QStringLiteral("sequencenr"),
                                QString::number(entry.sequence_number));
            xml.text_element("path", entry.path);
            xml.text_element("c4", entry.c4);
            xml->writeEndElement();
        }
        xml->writeEndElement();
        xml.finish();
    }
    return out.toStdString();
}

std::vector<ChainEntry> chain_from_xml(std::string_view text, std::string_view source) {
    constexpr std::string_view WHAT = "ASC MHL chain";
    QXmlStreamReader xml(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    std::vector<ChainEntry> chain;
    // The numbers and paths seen so far, so that an entry repeating either is noticed.
    std::set<int> numbers;
    std::set<std::string> paths;
    std::optional<ChainEntry> entry;
    // 1 in the root, 2 in a hashlist entry, 3 in one of its fields. Counting is enough here, where
    // the generation reader needs the names.
    int depth = 0;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (depth == 1 && (xml.name() != QLatin1String("ascmhldirectory") ||
                               xml.namespaceUri() != q(MHL_DIRECTORY_NAMESPACE))) {
                not_a(WHAT, source,
                      "the root is not an urn:ASC:MHL:DIRECTORY:v2.0 ascmhldirectory");
            }
            if (depth == 2 && xml.name() == QLatin1String("hashlist")) {
                entry.emplace();
                const QString number =
                    xml.attributes().value(QStringLiteral("sequencenr")).toString();
                bool ok = false;
                entry->sequence_number = number.toInt(&ok);
                // toInt clears ok for a missing attribute, for other text and for a number too
                // large for an int. Numbers start at 1, so 0 is refused as well; gaps and order
                // are not looked at.
                if (!ok || entry->sequence_number < 1)
                    not_a(WHAT, source, "a generation without a sequence number");
            } else if (depth == 3 && entry && xml.name() == QLatin1String("path")) {
                entry->path = s(xml.readElementText());
                // The end tag went with readElementText, so the depth is lowered here; otherwise
                // the entry's own end tag would be seen at depth 3 and the entry never stored.
                --depth;
            } else if (depth == 3 && entry && xml.name() == QLatin1String("c4")) {
                entry->c4 = s(xml.readElementText());
                --depth;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // The depth is lowered after this block, so 2 means that the entry itself is closing.
            // Checking here lets its path and c4 come in either order.
            if (depth == 2 && entry) {
                if (entry->path.empty()) not_a(WHAT, source, "a generation without a path");
                // Generations live in the ascmhl folder itself.
                if (const auto reason = outside_folder_reason(entry->path))
                    refuse_path(WHAT, source, entry->path, *reason);
                // Stricter than outside_folder_reason, which lets "sub/0001_x" and "." through
                // because neither leaves the folder. Here the path must be a bare file name.
                if (entry->path.find_first_of("/\\") != std::string::npos || entry->path == ".") {
                    refuse_path(WHAT, source, entry->path,
                                "which is not a file name in the ascmhl folder");
                }
                // insert reports false for a number already present, so the second entry with
                // number 2 ends the read instead of leaving two candidates for one generation.
                if (!numbers.insert(entry->sequence_number).second) {
                    not_a(WHAT, source,
                          fmt::format("it lists generation {} twice", entry->sequence_number));
                }
                if (!paths.insert(entry->path).second)
                    not_a(WHAT, source, fmt::format("it lists {} twice", entry->path));
                chain.push_back(std::move(*entry));
                // Emptied so that a later element at depth 2 with another name is not taken for a
                // finished entry.
                entry.reset();
            }
            --depth;
        }
    }
    // As for a generation, a parse error ends the loop like the end of the text does, and a chain
    // cut short must not pass for a complete one.
    if (xml.hasError()) not_a(WHAT, source, xml.errorString().toStdString());
    return chain;
}

}  // namespace tavrel::mhl
