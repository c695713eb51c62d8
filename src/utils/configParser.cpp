/*
 * A text value is returned unchanged, so it is never rejected.
 */
#include "utils/configParser.h"

template <>
std::string Convert::string_to_T<std::string>(std::string const& val) {
    return val;
}
