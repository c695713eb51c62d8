#pragma once
// Progress lines of numbered units of work that run side by side, written in unit order as
// they are printed.
#include <climits>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

// The earliest unit that is not yet complete writes straight through to `out`, and its flushes
// flush `out`; each later unit holds its lines until every unit before it is complete, then
// writes them out and goes on straight through. So a long unit shows its lines while it runs,
// and the text is that of the units run one after another. The lines of a failed unit are
// written, those of the units after it never are.
class OrderedLines {
public:
    OrderedLines(int count, std::ostream& out);
    OrderedLines(const OrderedLines&) = delete;
    OrderedLines& operator=(const OrderedLines&) = delete;

    void write(int unit, const char* text, std::streamsize n);
    void flush(int unit);
    // The unit will print nothing more; the turn passes to the units after it unless it failed.
    void complete(int unit, bool failed);

private:
    std::ostream& out_;
    std::mutex mutex_;
    std::vector<std::string> held_;
    std::vector<char> complete_;
    int turn_ = 0;        // the unit that writes straight through
    int stop_ = INT_MAX;  // the lowest failed unit: no turn after it
};

// The stream one unit of an OrderedLines prints to.
class UnitLines : public std::ostream {
public:
    UnitLines(OrderedLines& lines, int unit);
    UnitLines(const UnitLines&) = delete;
    UnitLines& operator=(const UnitLines&) = delete;

private:
    // Unbuffered: every piece reaches the OrderedLines at once.
    class Buffer : public std::streambuf {
    public:
        Buffer(OrderedLines& lines, int unit) : lines_(lines), unit_(unit) {}

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* text, std::streamsize n) override;
        int sync() override;

    private:
        OrderedLines& lines_;
        int unit_;
    };
    Buffer buffer_;
};
