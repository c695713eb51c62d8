#pragma once
// Reader of key=value parameter files and the text/value conversions it uses.
//
// File format: one entry per line, "key = value"; a line ends at LF, CR or CR LF; ';' starts
// a comment; blank lines are skipped; keys are case-sensitive and unique. Any syntax or
// conversion failure ends the program through exitWithError with a message beginning "CFG: "
// that names the file and line. Entries that are read otherwise than they look (text after a
// blank in a key, a key the program does not know) are warned about on standard error, and
// the run goes on.
#include <cctype>
#include <cstddef>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "utils/utils.h"

class Convert {
public:
    // Text form of a value, default stream formatting.
    template <typename T>
    static std::string T_to_string(T const& val) {
        std::ostringstream ostr;
        ostr << val;
        return ostr.str();
    }

    // Value read from text. The number must take the whole text: "5abc" and "4.7" are
    // not an int (a partial read would silently hand a different value to the program),
    // while "3.0" and "3." are the whole number 3 written with a decimal point.
    template <typename T>
    static T string_to_T(std::string const& val) {
        T returnVal;
        if (!read(val, returnVal))
            exitWithError(notValid<T>() + "\n");
        return returnVal;
    }

    // Whether `val` reads whole as a T; the value in `out`.
    template <typename T>
    static bool read(std::string const& val, T& out) {
        std::istringstream istr(val);
        if (!(istr >> out))
            return false;
        const std::string rest(std::istreambuf_iterator<char>(istr), {});
        if constexpr (std::is_integral_v<T>)
            return rest.empty() || (rest[0] == '.' && rest.find_first_not_of('0', 1) == std::string::npos);
        else
            return rest.empty();
    }

    // "CFG: Not a valid <type name> received!"
    template <typename T>
    static std::string notValid() {
        return "CFG: Not a valid " + std::string(typeid(T).name()) + " received!";
    }

    // What a T looks like, for messages.
    template <typename T>
    static std::string expected() {
        if constexpr (std::is_same_v<T, int>)
            return "a whole number in the range of int";
        else if constexpr (std::is_floating_point_v<T>)
            return "a number";
        else
            return "a value of type " + std::string(typeid(T).name());
    }
};

// Text needs no conversion; compiled into the library.
template <>
std::string Convert::string_to_T<std::string>(std::string const& val);

class ConfigFile {
private:
    static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

    std::map<std::string, std::string> contents;
    std::string fName;
    std::map<std::string, std::size_t> lineOfKey;  // where each key was read, for messages

    // "<file>, line <n>"
    std::string where(std::size_t lineNo) const { return fName + ", line " + Convert::T_to_string(lineNo); }

    void warn(std::size_t lineNo, const std::string& what) const {
        std::cerr << "CFG: warning: " << where(lineNo) << ": " << what << std::endl;
    }

    void removeComment(std::string& line) const {
        const std::size_t pos = line.find(';');
        if (pos != std::string::npos)
            line.erase(pos);
    }

    // Only the blank counts here: a line of tabs is an entry without separator.
    bool onlyWhitespace(const std::string& line) const {
        return line.find_first_not_of(' ') == std::string::npos;
    }

    // A key before the separator and at least one non-blank character after it.
    bool validLine(const std::string& line) const {
        std::string temp = line;
        temp.erase(0, temp.find_first_not_of("\t "));
        if (temp[0] == '=')
            return false;
        for (std::size_t i = temp.find('=') + 1; i < temp.length(); i++)
            if (temp[i] != ' ')
                return true;
        return false;
    }

    // Key: text before the separator, cut at its first tab or blank. Text after the cut
    // other than blanks ("winxy foo = 3") is dropped, with a warning: the line sets a key
    // that it does not show.
    void extractKey(std::string& key, std::size_t const& sepPos, const std::string& line, std::size_t lineNo) const {
        key = line.substr(0, sepPos);
        const std::size_t cut = key.find_first_of("\t ");
        if (cut == std::string::npos)
            return;
        std::string dropped = key.substr(cut);
        key.erase(cut);
        dropped.erase(0, dropped.find_first_not_of("\t "));
        dropped.erase(dropped.find_last_not_of("\t ") + 1);
        if (!dropped.empty())
            warn(lineNo, "the key is read as \"" + key + "\"; the text \"" + dropped + "\" after a blank in it is ignored");
    }

    // Value: text after the separator without its leading and trailing tabs and blanks.
    void extractValue(std::string& value, std::size_t const& sepPos, const std::string& line) const {
        value = line.substr(sepPos + 1);
        value.erase(0, value.find_first_not_of("\t "));
        const std::size_t last = value.find_last_not_of("\t ");
        value.erase(last == std::string::npos ? 0 : last + 1);
    }

    void extractContents(const std::string& line, std::size_t lineNo) {
        std::string temp = line;
        temp.erase(0, temp.find_first_not_of("\t "));
        const std::size_t sepPos = temp.find('=');

        std::string key, value;
        extractKey(key, sepPos, temp, lineNo);
        extractValue(value, sepPos, temp);

        if (keyExists(key))
            exitWithError("CFG: Can only have unique key names! " + where(lineNo) + ": " + key +
                          " is given again (first on line " + Convert::T_to_string(lineOfKey.at(key)) + ")\n");
        contents.insert(std::make_pair(key, value));
        lineOfKey[key] = lineNo;
    }

    void parseLine(const std::string& line, std::size_t const lineNo) {
        if (line.find('=') == std::string::npos)
            exitWithError("CFG: Couldn't find separator on line: " + Convert::T_to_string(lineNo) + " of " + fName +
                          "\n");
        if (!validLine(line)) {
            const bool noKey = line[line.find_first_not_of("\t ")] == '=';
            exitWithError("CFG: Bad format for line: " + Convert::T_to_string(lineNo) + " of " + fName +
                          (noKey ? " (no key before \"=\")" : " (no value after \"=\")") + "\n");
        }
        extractContents(line, lineNo);
    }

    // The lines of `text`: each ends at a line feed, a carriage return, or a carriage return
    // followed by a line feed (files written on Windows and on old Macs), or at the end.
    static std::vector<std::string> splitLines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); i++) {
            if (text[i] != '\n' && text[i] != '\r')
                continue;
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                i++;
            start = i + 1;
        }
        if (start < text.size())
            lines.push_back(text.substr(start));
        return lines;
    }

    void ExtractKeys() {
        const std::string notFound = "CFG: File " + fName + " couldn't be found!\n";
        std::ifstream file(fName.c_str(), std::ios::binary);
        if (!file)
            exitWithError(notFound);
        std::string text, piece;
        while (std::getline(file, piece))
            text += file.eof() ? piece : piece + '\n';
        // A folder, or a file whose reading fails part way, opens but cannot be read: it
        // must not pass as a file without keys, which would run the defaults.
        if (file.bad())
            exitWithError(notFound);
        file.close();

        std::size_t lineNo = 0;
        for (std::string temp : splitLines(text)) {
            lineNo++;
            // Some editors begin a UTF-8 file with a byte-order mark; left there it would
            // become part of the first key, which would then be no key the program reads.
            if (lineNo == 1 && temp.rfind(kByteOrderMark, 0) == 0)
                temp.erase(0, sizeof kByteOrderMark - 1);
            if (temp.empty())
                continue;
            removeComment(temp);
            // The system calls that take a key's or a value's text end it at a NUL byte: a
            // savename "a<NUL>../x" would make the folder "a", a key "K<NUL>" would be no key.
            if (temp.find('\0') != std::string::npos)
                exitWithError("CFG: Bad format for line: " + Convert::T_to_string(lineNo) + " of " + fName +
                              " (it holds a NUL byte)\n");
            if (onlyWhitespace(temp))
                continue;
            parseLine(temp, lineNo);
        }
    }

public:
    explicit ConfigFile(const std::string& fName) : fName(fName) { ExtractKeys(); }

    bool keyExists(const std::string& key) const { return contents.find(key) != contents.end(); }

    // A value that does not convert ends the program naming the key, its value, the file and
    // the line.
    template <typename ValueType>
    ValueType getValueOfKey(const std::string& key, ValueType const& defaultValue = ValueType()) const {
        const auto it = contents.find(key);
        if (it == contents.end())
            return defaultValue;
        if constexpr (std::is_same_v<ValueType, std::string>) {
            return it->second;
        } else {
            ValueType value;
            if (!Convert::read(it->second, value))
                exitWithError(Convert::notValid<ValueType>() + " " + where(lineOfKey.at(key)) + ": " + key + " = \"" +
                              it->second + "\" is not " + Convert::expected<ValueType>() + "\n");
            return value;
        }
    }

    // Warns on standard error about every key of the file that is not among `known`: it is
    // ignored, and is most likely misspelt. A key that differs from a known one only in case
    // is named with it.
    void warnUnknownKeys(std::initializer_list<const char*> known) const {
        const auto lower = [](std::string s) {
            for (char& c : s)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        std::map<std::size_t, std::string> keyOnLine;  // in file order
        for (const auto& [key, line] : lineOfKey)
            keyOnLine[line] = key;
        for (const auto& [line, key] : keyOnLine) {
            std::string sameBut;
            bool isKnown = false;
            for (const char* k : known) {
                isKnown = isKnown || key == k;
                if (lower(key) == lower(k))
                    sameBut = k;
            }
            if (!isKnown)
                warn(line, "unknown key \"" + key + "\" is ignored" +
                               (sameBut.empty() ? "" : " (keys are case-sensitive: did you mean \"" + sameBut + "\"?)"));
        }
    }
};
