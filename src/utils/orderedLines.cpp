/*
 * Keeps numbered units' output in unit order under one mutex. The unit at turn_ writes straight to
 * out_, later units up to stop_ collect their text in held_, and complete moves turn_ past
 * finished units, writing out each new turn unit's held text. UnitLines passes one unit's stream
 * writes and flushes to these calls.
 */
#include "utils/orderedLines.h"

OrderedLines::OrderedLines(int count, std::ostream& out) : out_(out), held_(count), complete_(count, 0) {}

void OrderedLines::write(int unit, const char* text, std::streamsize n) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Text from a unit below turn_ or past stop_ is dropped.
    if (unit == turn_)
        out_.write(text, n);
    else if (unit > turn_ && unit <= stop_)
        held_[unit].append(text, static_cast<size_t>(n));
}

void OrderedLines::flush(int unit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unit == turn_) out_.flush();
}

void OrderedLines::complete(int unit, bool failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    complete_[unit] = 1;
    if (failed && unit < stop_) stop_ = unit;
    const int count = static_cast<int>(complete_.size());
    // A unit that fails later has not completed yet, so the turn never passes it.
    while (turn_ < stop_ && turn_ < count && complete_[turn_]) {
        // With count 3 and units 1 and 2 already done, completing unit 0 writes held_[1] and then
        // held_[2]. Had unit 1 failed, held_[2] would never be written.
        ++turn_;
        if (turn_ < count && turn_ <= stop_) {
            out_ << held_[turn_];
            std::string().swap(held_[turn_]);
        }
    }
    out_.flush();
}

UnitLines::UnitLines(OrderedLines& lines, int unit) : std::ostream(nullptr), buffer_(lines, unit) {
    rdbuf(&buffer_);
}

UnitLines::Buffer::int_type UnitLines::Buffer::overflow(int_type c) {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        const char ch = traits_type::to_char_type(c);
        lines_.write(unit_, &ch, 1);
    }
    return traits_type::not_eof(c);
}

std::streamsize UnitLines::Buffer::xsputn(const char* text, std::streamsize n) {
    lines_.write(unit_, text, n);
    return n;
}

int UnitLines::Buffer::sync() {
    lines_.flush(unit_);
    return 0;
}
