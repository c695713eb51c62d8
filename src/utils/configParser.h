#pragma once
// Reader of key=value parameter files and the text/value conversions it uses.
//
// File format: one entry per line, "key = value"; ';' starts a comment; blank lines are
// skipped; keys are case-sensitive and unique. Any syntax or conversion failure ends the
// program through exitWithError with a message beginning "CFG: ".
#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <typeinfo>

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
    // not an int (a partial read would silently hand a different value to the program).
    template <typename T>
    static T string_to_T(std::string const& val) {
        std::istringstream istr(val);
        T returnVal;
        if (!(istr >> returnVal) || istr.peek() != std::char_traits<char>::eof())
            exitWithError("CFG: Not a valid " + std::string(typeid(T).name()) + " received!\n");
        return returnVal;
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

    // Key: text before the separator, cut at its first tab or blank.
    void extractKey(std::string& key, std::size_t const& sepPos, const std::string& line) const {
        key = line.substr(0, sepPos);
        const std::size_t cut = key.find_first_of("\t ");
        if (cut != std::string::npos)
            key.erase(cut);
    }

    // Value: text after the separator without its leading and trailing tabs and blanks.
    void extractValue(std::string& value, std::size_t const& sepPos, const std::string& line) const {
        value = line.substr(sepPos + 1);
        value.erase(0, value.find_first_not_of("\t "));
        const std::size_t last = value.find_last_not_of("\t ");
        value.erase(last == std::string::npos ? 0 : last + 1);
    }

    void extractContents(const std::string& line) {
        std::string temp = line;
        temp.erase(0, temp.find_first_not_of("\t "));
        const std::size_t sepPos = temp.find('=');

        std::string key, value;
        extractKey(key, sepPos, temp);
        extractValue(value, sepPos, temp);

        if (keyExists(key))
            exitWithError("CFG: Can only have unique key names!\n");
        contents.insert(std::make_pair(key, value));
    }

    void parseLine(const std::string& line, std::size_t const lineNo) {
        if (line.find('=') == std::string::npos)
            exitWithError("CFG: Couldn't find separator on line: " + Convert::T_to_string(lineNo) + "\n");
        if (!validLine(line))
            exitWithError("CFG: Bad format for line: " + Convert::T_to_string(lineNo) + "\n");
        extractContents(line);
    }

    void ExtractKeys() {
        const std::string notFound = "CFG: File " + fName + " couldn't be found!\n";
        std::ifstream file(fName.c_str());
        if (!file)
            exitWithError(notFound);

        std::string line;
        std::size_t lineNo = 0;
        while (std::getline(file, line)) {
            lineNo++;
            std::string temp = line;
            // Some editors begin a UTF-8 file with a byte-order mark; left there it would
            // become part of the first key, which would then be no key the program reads.
            if (lineNo == 1 && temp.rfind(kByteOrderMark, 0) == 0)
                temp.erase(0, sizeof kByteOrderMark - 1);
            // A file written with CR LF line ends reads the same as one with LF.
            if (!temp.empty() && temp.back() == '\r')
                temp.pop_back();
            if (temp.empty())
                continue;
            removeComment(temp);
            if (onlyWhitespace(temp))
                continue;
            parseLine(temp, lineNo);
        }
        // A folder, or a file whose reading fails part way, opens but cannot be read: it
        // must not pass as a file without keys, which would run the defaults.
        if (file.bad())
            exitWithError(notFound);
        file.close();
    }

public:
    explicit ConfigFile(const std::string& fName) : fName(fName) { ExtractKeys(); }

    bool keyExists(const std::string& key) const { return contents.find(key) != contents.end(); }

    template <typename ValueType>
    ValueType getValueOfKey(const std::string& key, ValueType const& defaultValue = ValueType()) const {
        const auto it = contents.find(key);
        if (it == contents.end())
            return defaultValue;
        return Convert::string_to_T<ValueType>(it->second);
    }
};
