// The sparse Cholesky factor (src/sparse_factor.h).
//
// The ordering is nested dissection by level structures (George, 1973;
// George and Liu, "Computer Solution of Large Sparse Positive Definite
// Systems", 1981): from a pseudo-peripheral vertex of each connected part,
// the breadth-first level holding the median vertex, less its vertices with
// no neighbour in the next level, separates the levels before it from those
// after it; both sides are ordered first, recursively, and the separator
// last. On the lattices of Gaussian Markov random fields this gives
// O(n log n) entries in the factor and O(n^1.5) work. The elimination tree
// (Liu, 1986), the column counts and the numerical factorisation row by
// row (Davis, "Direct Methods for Sparse Linear Systems", 2006, chapter 4)
// follow.

#include "sparse_factor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <queue>
#include <utility>
#include <string>

namespace quorb {
namespace sf {

namespace {

// The symmetric graph of the matrix, without its diagonal.
struct graph {
    std::vector<long long> xadj;
    std::vector<int> adj;
    int degree(int v) const { return static_cast<int>(xadj[v + 1] - xadj[v]); }
};

graph graph_of(const upper& a) {
    const uword n = a.n;
    graph g;
    g.xadj.assign(n + 1, 0);
    for (uword j = 0; j < n; ++j)
        for (int q = a.p[j]; q < a.p[j + 1]; ++q)
            if (static_cast<uword>(a.i[q]) != j) {
                ++g.xadj[a.i[q] + 1];
                ++g.xadj[j + 1];
            }
    for (uword v = 0; v < n; ++v) g.xadj[v + 1] += g.xadj[v];
    g.adj.resize(static_cast<std::size_t>(g.xadj[n]));
    std::vector<long long> at(g.xadj.begin(), g.xadj.end() - 1);
    for (uword j = 0; j < n; ++j)
        for (int q = a.p[j]; q < a.p[j + 1]; ++q) {
            const int i = a.i[q];
            if (static_cast<uword>(i) == j) continue;
            g.adj[at[i]++] = static_cast<int>(j);
            g.adj[at[j]++] = i;
        }
    return g;
}

// Parts of at most this many vertices are not dissected further.
const std::size_t leaf = 8;

class dissector {
public:
    dissector(const graph& g, uword n, poller& work)
        : g_(g), work_(work), stamp_(n, 0), level_(n, -1), order_(n) {}

    std::vector<int> run(uword n) {
        std::vector<int> all(n);
        for (uword v = 0; v < n; ++v) all[v] = static_cast<int>(v);
        part(all, 0);
        return order_;
    }

private:
    const graph& g_;
    poller& work_;
    std::vector<int> stamp_, level_, order_;
    int next_ = 0;

    int fresh(const std::vector<int>& vs) {
        const int s = ++next_;
        for (int v : vs) stamp_[v] = s;
        return s;
    }

    // Breadth-first search from r within the vertices of stamp s, which all
    // have level -1: fills `seen` in the order met and returns the number of
    // levels.
    int bfs(int r, int s, std::vector<int>& seen, std::vector<std::size_t>* starts = nullptr) {
        seen.clear();
        seen.push_back(r);
        level_[r] = 0;
        if (starts) starts->assign(1, 0);
        int levels = 1;
        for (std::size_t h = 0; h < seen.size(); ++h) {
            const int v = seen[h];
            work_.tick(static_cast<std::size_t>(g_.degree(v)) + 1);
            for (long long q = g_.xadj[v]; q < g_.xadj[v + 1]; ++q) {
                const int w = g_.adj[q];
                if (stamp_[w] != s || level_[w] >= 0) continue;
                level_[w] = level_[v] + 1;
                if (level_[w] == levels) {
                    ++levels;
                    if (starts) starts->push_back(seen.size());
                }
                seen.push_back(w);
            }
        }
        if (starts) starts->push_back(seen.size());
        return levels;
    }

    void reset(const std::vector<int>& vs) {
        for (int v : vs) level_[v] = -1;
    }

    // Orders the vertices `vs` (not necessarily connected) into positions
    // start, start + 1, ...: each connected part in turn.
    void part(const std::vector<int>& vs, std::size_t start) {
        if (vs.empty()) return;
        const int s = fresh(vs);
        std::vector<std::vector<int>> parts;
        std::vector<int> seen;
        for (int v : vs) {
            if (level_[v] >= 0) continue;
            bfs(v, s, seen);
            parts.push_back(seen);
        }
        reset(vs);
        for (const std::vector<int>& c : parts) {
            connected(c, start);
            start += c.size();
        }
    }

    void place(const std::vector<int>& vs, std::size_t start) {
        std::copy(vs.begin(), vs.end(), order_.begin() + static_cast<long>(start));
    }

    // A connected part.
    void connected(const std::vector<int>& vs, std::size_t start) {
        if (vs.size() <= leaf) {
            place(vs, start);
            return;
        }
        const int s = fresh(vs);
        std::vector<int> seen;
        // A pseudo-peripheral vertex: from the far end of a search, the
        // vertex of least degree in its last level, while that lengthens it.
        int r = vs[0];
        int levels = bfs(r, s, seen);
        for (int tries = 0; tries < 4; ++tries) {
            int best = -1;
            for (std::size_t k = seen.size(); k-- > 0 && level_[seen[k]] == levels - 1;)
                if (best < 0 || g_.degree(seen[k]) < g_.degree(best)) best = seen[k];
            reset(vs);
            const int more = bfs(best, s, seen);
            if (more <= levels) break;
            r = best;
            levels = more;
        }
        std::vector<std::size_t> starts;
        reset(vs);
        levels = bfs(r, s, seen, &starts);
        if (levels < 3) {  // every vertex within one step of r: nothing to cut
            reset(vs);
            place(seen, start);
            return;
        }
        // The level of the median vertex, kept off the first and the last.
        int cut = 1;
        while (cut < levels - 2 && starts[cut + 1] < seen.size() / 2) ++cut;
        std::vector<int> below(seen.begin(), seen.begin() + static_cast<long>(starts[cut]));
        std::vector<int> above(seen.begin() + static_cast<long>(starts[cut + 1]), seen.end());
        std::vector<int> sep;
        for (std::size_t k = starts[cut]; k < starts[cut + 1]; ++k) {
            const int v = seen[k];
            bool next = false;
            for (long long q = g_.xadj[v]; q < g_.xadj[v + 1] && !next; ++q)
                next = stamp_[g_.adj[q]] == s && level_[g_.adj[q]] == cut + 1;
            (next ? sep : below).push_back(v);
        }
        reset(vs);
        std::vector<int>().swap(seen);
        part(below, start);
        part(above, start + below.size());
        place(sep, start + below.size() + above.size());
    }
};

// Minimum degree on the elimination graph held explicitly (each vertex's
// neighbours among those not yet eliminated), ties broken by the smaller
// index. Where no small separators exist (a random graph) it fills far less
// than nested dissection; where they do its work grows with the fill, so it
// gives up (an empty result) after `budget` steps.
std::vector<int> min_degree(const graph& g, uword n, double budget, poller& work) {
    std::vector<std::vector<int>> adj(n);
    for (uword v = 0; v < n; ++v)
        adj[v].assign(g.adj.begin() + g.xadj[v], g.adj.begin() + g.xadj[v + 1]);
    typedef std::pair<std::size_t, int> entry;
    std::priority_queue<entry, std::vector<entry>, std::greater<entry>> heap;
    for (uword v = 0; v < n; ++v) heap.push(entry(adj[v].size(), static_cast<int>(v)));
    std::vector<char> gone(n, 0);
    std::vector<long long> mark(n, -1);
    std::vector<int> order;
    order.reserve(n);
    long long stamp = 0;
    double spent = 0;
    while (!heap.empty()) {
        const entry top = heap.top();
        heap.pop();
        const int v = top.second;
        if (gone[v] || top.first != adj[v].size()) continue;
        gone[v] = 1;
        order.push_back(v);
        const std::vector<int> nb = std::move(adj[v]);
        // Each neighbour loses v and gains the others: a clique on nb.
        for (int u : nb) {
            std::vector<int>& au = adj[u];
            const long long t = ++stamp;
            mark[u] = t;
            std::size_t w = 0;
            for (int x : au)
                if (x != v) {
                    mark[x] = t;
                    au[w++] = x;
                }
            au.resize(w);
            for (int x : nb)
                if (mark[x] != t) au.push_back(x);
            heap.push(entry(au.size(), u));
            spent += static_cast<double>(au.size() + nb.size());
            work.tick(au.size() + nb.size());
        }
        if (spent > budget) return std::vector<int>();
    }
    return order;
}

// Column k's pattern of row k of L, in an order where each entry comes
// after those it depends on: s[top .. n-1]; returns top.
uword ereach(const factor& f, uword k, int* s, int* mark) {
    uword top = f.n;
    mark[k] = static_cast<int>(k);
    for (int q = f.cp[k]; q < f.cp[k + 1]; ++q) {
        int i = f.ci[q];
        uword len = 0;
        for (; mark[i] != static_cast<int>(k); i = f.parent[i]) {
            s[len++] = i;
            mark[i] = static_cast<int>(k);
        }
        while (len > 0) s[--top] = s[--len];
    }
    return top;
}

bool same_pattern(const upper& a, const factor& f) {
    if (f.n != a.n || f.ap.size() != a.n + 1) return false;
    if (!std::equal(f.ap.begin(), f.ap.end(), a.p)) return false;
    return std::equal(f.ai.begin(), f.ai.end(), a.i);
}

// For the ordering `perm`: the permuted upper triangle, the tree and the
// column counts into f. Gives up (false) once the factor would have more
// than `limit` entries.
bool structure(const upper& a, std::vector<int> perm, factor& f, long long limit,
               poller& work) {
    const uword n = a.n;
    const std::size_t nnz = static_cast<std::size_t>(a.p[n]);
    f.n = n;
    f.perm = std::move(perm);
    std::vector<int> inv(n);
    for (uword k = 0; k < n; ++k) inv[f.perm[k]] = static_cast<int>(k);
    // C = A[perm, perm], upper triangle.
    f.cp.assign(n + 1, 0);
    for (uword j = 0; j < n; ++j)
        for (int q = a.p[j]; q < a.p[j + 1]; ++q)
            ++f.cp[std::max(inv[a.i[q]], inv[j]) + 1];
    for (uword k = 0; k < n; ++k) f.cp[k + 1] += f.cp[k];
    f.ci.resize(nnz);
    f.to_c.resize(nnz);
    std::vector<int> at(f.cp.begin(), f.cp.end() - 1);
    for (uword j = 0; j < n; ++j)
        for (int q = a.p[j]; q < a.p[j + 1]; ++q) {
            const int r = inv[a.i[q]], c = inv[j];
            const int col = std::max(r, c);
            f.to_c[q] = at[col];
            f.ci[at[col]++] = std::min(r, c);
        }
    work.tick(2 * nnz + n);
    // The elimination tree, with path compression through `anc`.
    f.parent.assign(n, -1);
    std::vector<int> anc(n, -1);
    for (uword k = 0; k < n; ++k) {
        for (int q = f.cp[k]; q < f.cp[k + 1]; ++q) {
            for (int i = f.ci[q]; i != -1 && static_cast<uword>(i) < k;) {
                const int up = anc[i];
                anc[i] = static_cast<int>(k);
                if (up == -1) {
                    f.parent[i] = static_cast<int>(k);
                    break;
                }
                i = up;
            }
        }
        work.tick(static_cast<std::size_t>(f.cp[k + 1] - f.cp[k]) + 1);
    }
    // Column counts: row k of L has the entries ereach() finds, and its
    // diagonal.
    std::vector<long long> count(n, 1);
    std::vector<int> s(n), mark(n, -1);
    long long total = static_cast<long long>(n);
    for (uword k = 0; k < n; ++k) {
        const uword top = ereach(f, k, s.data(), mark.data());
        for (uword t = top; t < n; ++t) ++count[s[t]];
        total += static_cast<long long>(n - top);
        if (total > limit) return false;
        work.tick(n - top + 1);
    }
    f.lp.assign(n + 1, 0);
    for (uword k = 0; k < n; ++k) f.lp[k + 1] = f.lp[k] + count[k];
    return true;
}

// The ordering and the structure of the factor of `a`: nested dissection,
// or the matrix's own order where that fills less (a band, a chain). Built
// aside and moved into `out` once complete, so that an interrupt leaves
// `out` as it was, never half made.
void analyse(const upper& a, factor& out, poller& work) {
    const uword n = a.n;
    const std::size_t nnz = static_cast<std::size_t>(a.p[n]);
    std::vector<int> nd;
    {
        const graph g = graph_of(a);
        dissector d(g, n, work);
        nd = d.run(n);
    }
    factor f;
    structure(a, std::move(nd), f, std::numeric_limits<long long>::max(), work);
    // The work of the numerical factorisation with this ordering.
    double flops = 0;
    for (uword k = 0; k < n; ++k) {
        const double c = static_cast<double>(f.lp[k + 1] - f.lp[k]);
        flops += c * c;
    }
    // Two other orderings, each kept only where it fills less: the
    // matrix's own (a band, a chain) and minimum degree (no small
    // separators). Minimum degree is tried only where nested dissection
    // filled the factor to more than 20 times the matrix (lattices stay
    // below 15: it would cost more than the factorisation and fill as
    // much); it finishes within a third of the work of the factorisation it
    // would replace where it fills far less (about a quarter on random
    // graphs), and is given up past that budget or past 2e8 steps (about a
    // quarter of a second).
    std::vector<int> natural(n);
    for (uword k = 0; k < n; ++k) natural[k] = static_cast<int>(k);
    factor g;
    if (structure(a, std::move(natural), g, f.lp[n] - 1, work)) f = std::move(g);
    if (static_cast<double>(f.lp[n]) > 20.0 * static_cast<double>(nnz)) {
        const graph gr = graph_of(a);
        std::vector<int> md = min_degree(gr, n, std::min(flops / 3, 2e8), work);
        factor h;
        if (!md.empty() && structure(a, std::move(md), h, f.lp[n] - 1, work)) f = std::move(h);
    }
    f.li.resize(static_cast<std::size_t>(f.lp[n]));
    f.lx.resize(static_cast<std::size_t>(f.lp[n]));
    f.ap.assign(a.p, a.p + n + 1);
    f.ai.assign(a.i, a.i + nnz);
    out = std::move(f);
}

}  // namespace

void check_upper(const upper& a, const char* name) {
    const std::string what = std::string("`") + name + "` is not a valid sparse matrix";
    if (a.p[0] != 0) refuse(what + " (its column offsets do not start at 0)");
    for (uword j = 0; j < a.n; ++j) {
        if (a.p[j + 1] < a.p[j]) refuse(what + " (its column offsets decrease)");
        bool diag = false;
        for (int q = a.p[j]; q < a.p[j + 1]; ++q) {
            const int i = a.i[q];
            if (i < 0 || static_cast<uword>(i) > j)
                refuse(what + " (an entry of its upper triangle lies outside it)");
            if (q > a.p[j] && i <= a.i[q - 1]) refuse(what + " (its rows are not increasing)");
            if (static_cast<uword>(i) == j) diag = true;
        }
        if (!diag)
            refuse("`" + std::string(name) + "` must have its diagonal stored, but [" +
                   std::to_string(j + 1) + ", " + std::to_string(j + 1) + "] is not");
    }
}

uword factorise(const upper& a, factor& f) {
    const uword n = a.n;
    const std::size_t nnz = static_cast<std::size_t>(a.p[n]);
    poller work;
    if (!same_pattern(a, f)) analyse(a, f, work);
    // The same bits, not merely equal values: -0 and 0 would factor alike
    // but not into the same bits.
    else if (f.ready && f.ax.size() == nnz &&
             (nnz == 0 || std::memcmp(f.ax.data(), a.x, nnz * sizeof(double)) == 0))
        return 0;
    f.ready = false;
    f.ax.clear();
    std::vector<double> cx(nnz), x(n, 0.0);
    for (std::size_t q = 0; q < nnz; ++q) cx[f.to_c[q]] = a.x[q];
    std::vector<int> s(n), mark(n, -1);
    std::vector<long long> next(f.lp.begin(), f.lp.end() - 1);
    int* li = f.li.data();
    double* lx = f.lx.data();
    for (uword k = 0; k < n; ++k) {
        const uword top = ereach(f, k, s.data(), mark.data());
        for (int q = f.cp[k]; q < f.cp[k + 1]; ++q) x[f.ci[q]] = cx[q];
        double d = x[k];
        x[k] = 0;
        std::size_t flops = 1;
        for (uword t = top; t < n; ++t) {
            const int i = s[t];
            const double lki = x[i] / lx[f.lp[i]];
            x[i] = 0;
            const long long end = next[i];
            for (long long q = f.lp[i] + 1; q < end; ++q) x[li[q]] -= lx[q] * lki;
            flops += static_cast<std::size_t>(end - f.lp[i]);
            d -= lki * lki;
            li[end] = static_cast<int>(k);
            lx[end] = lki;
            ++next[i];
        }
        if (!(d > 0) || !std::isfinite(d)) return k + 1;
        li[next[k]] = static_cast<int>(k);
        lx[next[k]++] = std::sqrt(d);
        work.tick(flops);
    }
    f.ax.assign(a.x, a.x + nnz);
    f.ready = true;
    return 0;
}

void solve_l(const factor& f, double* x) {
    poller work;
    for (uword j = 0; j < f.n; ++j) {
        const long long a = f.lp[j], b = f.lp[j + 1];
        const double v = x[j] / f.lx[a];
        x[j] = v;
        for (long long q = a + 1; q < b; ++q) x[f.li[q]] -= f.lx[q] * v;
        work.tick(static_cast<std::size_t>(b - a));
    }
}

void solve_lt(const factor& f, double* x) {
    poller work;
    for (uword j = f.n; j-- > 0;) {
        const long long a = f.lp[j], b = f.lp[j + 1];
        double v = x[j];
        for (long long q = a + 1; q < b; ++q) v -= f.lx[q] * x[f.li[q]];
        x[j] = v / f.lx[a];
        work.tick(static_cast<std::size_t>(b - a));
    }
}

}  // namespace sf
}  // namespace quorb
