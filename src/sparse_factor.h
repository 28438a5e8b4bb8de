// The sparse Cholesky factor of a symmetric positive definite precision,
// made here so that a long factorisation can be interrupted: a
// fill-reducing ordering by nested dissection, the elimination tree and
// column counts, and a row-by-row (up-looking) numerical factorisation
// that polls for interrupts by the work done. A factor made once keeps its
// ordering and structure, and a new precision of the same pattern takes
// the numerical factorisation alone; it gives the same bits as a factor
// made afresh from the same matrix, since both run the same code on the
// same ordering.
#ifndef QUORB_SPARSE_FACTOR_H
#define QUORB_SPARSE_FACTOR_H

#include "quorb.h"

#include <vector>

namespace quorb {
namespace sf {

// The upper triangle of a symmetric n x n matrix, column-compressed, each
// column's rows increasing, as a dsCMatrix with uplo "U" stores it.
struct upper {
    uword n = 0;
    const int* p = nullptr;
    const int* i = nullptr;
    const double* x = nullptr;
};

// L L' = A[perm, perm] (perm 0-based: row k of the permuted matrix is row
// perm[k] of A), with L lower triangular in compressed columns, the
// diagonal first in each; and what the next factorisation of a matrix of
// the same pattern reuses.
struct factor {
    uword n = 0;
    std::vector<int> perm;
    // The pattern it was made for.
    std::vector<int> ap, ai;
    // C = A[perm, perm], upper triangle: its pattern, and where entry e of
    // A's upper triangle goes in it.
    std::vector<int> cp, ci, to_c;
    std::vector<int> parent;  // elimination tree of C (-1 at a root)
    std::vector<long long> lp;
    std::vector<int> li;
    std::vector<double> lx;
    std::vector<double> ax;  // the values it holds the factor of
    bool ready = false;      // whether it holds a factor at all
};

// Checks that `a` is the upper triangle of a symmetric matrix as above
// (sorted rows, nothing below the diagonal, every diagonal entry present);
// refuses it naming `name` otherwise.
void check_upper(const upper& a, const char* name);

// The factor of `a` into `f`: made afresh, or when `f` holds the structure
// of a's pattern, its numerical factorisation only (and nothing at all when
// it holds the factor of these very values). Returns 0, or when a is not
// positive definite the 1-based column of the permuted matrix where a
// pivot was not positive; f then holds no values.
uword factorise(const upper& a, factor& f);

// x <- L^-1 x and x <- L'^-1 x, in the permuted coordinates.
void solve_l(const factor& f, double* x);
void solve_lt(const factor& f, double* x);

}  // namespace sf
}  // namespace quorb

#endif
