#pragma once
// Column tiles for the lane kernels that keep a row of sums in registers while they run down
// the rows (reflections, triangular solves): a tile's width is a compile-time constant, so
// that its sums are registers, and the columns are split into tiles of about equal widths.
#include <type_traits>

namespace dytex_detail {

// The widest tile: its sums and their operands fit the vector registers.
constexpr int kMaxTile = 12;

// A tile's body keeps its sums in registers only where it is inlined into its caller.
#if defined(__GNUC__)
#define LANE_TILE_INLINE inline __attribute__((always_inline))
#else
#define LANE_TILE_INLINE inline
#endif

// f(std::integral_constant<int, width>) for 1 <= width <= kMaxTile.
template <int T = kMaxTile, class F>
void withTileWidth(int width, F&& f) {
    if constexpr (T > 1) {
        if (width < T) return withTileWidth<T - 1>(width, f);
    }
    f(std::integral_constant<int, T>{});
}

// f(first, width) for tiles of at most kMaxTile of the columns 0 .. cols - 1, in order, of
// widths that differ by at most one.
template <class F>
void forColumnTiles(int cols, F&& f) {
    const int tiles = (cols + kMaxTile - 1) / kMaxTile;
    for (int k = 0, c = 0; k < tiles; ++k) {
        const int width = (cols - c + (tiles - k) - 1) / (tiles - k);
        f(c, width);
        c += width;
    }
}

}  // namespace dytex_detail
