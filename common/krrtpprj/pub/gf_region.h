#pragma once
// GF(2^8) (polynomial 0x11D) region arithmetic for the erasure code. The
// vector forms (split low/high nibble tables and byte shuffles with SSSE3,
// AVX2 or AVX-512BW, or GFNI affine multiplies, chosen at run time) give exactly the bytes of the table loop.

#include <cstddef>
#include <cstdint>
#include <vector>

enum GfRegionLevel {
    GF_LEVEL_TABLE = 0,
    GF_LEVEL_SSSE3 = 1,
    GF_LEVEL_AVX2 = 2,
    GF_LEVEL_AVX512 = 3,
    GF_LEVEL_GFNI = 4
};

// Field tables, built once per process.
struct GfTables {
    uint8_t exp[510];  // alpha^i for i = 0..254, repeated for 255..509
    int log[256];      // log[0] = 255
    uint8_t inv[256];
    uint8_t mul[256][256];
};
const GfTables& gf_tables();

// dst[r][0..len) = sum over j of coef[r * k + j] * src[j][0..len), for r < rows.
// The destinations are overwritten; they must not overlap the sources.
void gf_vect_dot_prod(size_t len, int k, int rows, const uint8_t* coef, const uint8_t* const* src,
                      uint8_t* const* dst);

// Coefficient tables of the level in use made once for a set of rows, as an
// encoder keeps them for every group it codes with the same rows.
struct GfDotPlan {
    int level = -1;
    int k = 0, rows = 0;
    std::vector<uint8_t> coef;  // rows x k
    std::vector<uint8_t> tbl;   // the vector form's tables
};
void gf_dot_plan_make(GfDotPlan* plan, int k, int rows, const uint8_t* coef);
// gf_vect_dot_prod with the plan's rows; a plan made at another level is
// made again first.
void gf_vect_dot_prod_plan(GfDotPlan* plan, size_t len, const uint8_t* const* src, uint8_t* const* dst);

// The plain table loop (the reference the vector forms must match).
void gf_vect_dot_prod_table(size_t len, int k, int rows, const uint8_t* coef, const uint8_t* const* src,
                            uint8_t* const* dst);

// Best level this processor runs, the level in use, and a switch for tests
// and benchmarks (clamped to what the processor runs; returns the level set).
int gf_region_best_level();
int gf_region_level();
int gf_region_set_level(int level);
const char* gf_region_level_name(int level);
