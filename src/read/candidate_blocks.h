// The vector half of the candidate filter, written once over a vector type V: the tests of
// a 64-byte block and the loop over the blocks. candidate_filter.cc includes this file
// once for each instruction set, inside a region whose functions are all built for that
// set, each time in a namespace of its own; so every function that handles a vector is
// built for the processor its vectors need. It includes nothing: everything it names is
// declared before it there. Include it nowhere else.
//
// A vector type V is Lanes<Reg> (below) and two operations of its own:
//   mask(block)  the 64-bit hit mask of a block's 64 / sizeof(Reg) vectors of lanes that
//                are all ones or all zeros: bit b for the block's byte b;
//   any(v)       whether a lane of |v| is set.
// It may replace an operation of Lanes by an instruction of its own, and it may have
// or_and(x, a, b) = x | (a & b) and or_andnot(x, a, b) = x | (a & ~b) in one step each.

// The operations every vector type has, lane by lane on |Reg|: a vector of signed bytes
// in the compilers' vector extension, or for the plain way one byte. A comparison sets every bit
// of the lanes it holds for (a byte: its lowest bit).
template <typename Reg>
struct Lanes {
  using Vector = Reg;
  static Reg load(const unsigned char* q) {
    Reg v;
    memcpy(&v, q, sizeof v);
    return v;
  }
  // Not by memset, which stores the vector in halves and loads it whole.
  static Reg splat(unsigned char byte) {
    if constexpr (std::is_integral_v<Reg>) {
      return byte;
    } else {
      return Reg{} + static_cast<signed char>(byte);
    }
  }
  static Reg eq(Reg a, Reg b) { return a == b; }
  static Reg and_(Reg a, Reg b) { return a & b; }
  static Reg or_(Reg a, Reg b) { return a | b; }
  static Reg andnot(Reg a, Reg b) { return a & ~b; }
};

// Each way tests every byte of a block in two steps, on three loads: the bytes at each
// rare byte's offset from each place, and those one after the first. For every block, as
// cheaply as it can: the text's two rare bytes, a Ctrl-Z, or a CR not followed by LF.
// Only in a block with a hit: the CRs with an LF before them or a CR after them (LF CR and
// CR CR LF line ends; the exact check looks at a run from its last CR) are dropped, so
// that such logs never reach the exact check.
template <typename V>
class Blocks {
 public:
  using Reg = typename V::Vector;
  static constexpr std::size_t kCount = kBlock / sizeof(Reg);  // vectors in a block

  explicit Blocks(const SoughtText& sought)
      : cr_(V::splat(kCr)),
        lf_(V::splat(kLf)),
        ctrl_z_(V::splat(kCtrlZ)),
        first_(V::splat(sought.first_byte)),
        second_(V::splat(sought.second_byte)),
        first_at_(sought.first),
        second_at_(sought.second) {}

  // The coarse tests of a block, and no more: no hit in them is none in the block.
  bool quiet(const unsigned char* q) const {
    Reg hits = coarse_hits(look(q));
    for (std::size_t k = 1; k < kCount; ++k)
      hits = V::or_(hits, coarse_hits(look(q + k * sizeof(Reg))));
    return !V::any(hits);
  }

  // Out of line, so that the loop over quiet blocks keeps nothing for it.
  CANDIDATE_OUT_OF_LINE BlockBits operator()(const unsigned char* q) const {
    Reg text[kCount], crz[kCount];
    for (std::size_t k = 0; k < kCount; ++k) {
      const unsigned char* at = q + k * sizeof(Reg);
      const Places places = look(at);
      text[k] = V::and_(places.first_here, places.second_here);
      const Reg beside = V::or_(V::eq(V::load(at + first_at_ - 1), lf_), V::eq(places.next, cr_));
      crz[k] = V::andnot(cr_or_ctrl_z(places), V::and_(places.cr_here, beside));
    }
    return {V::mask(text), V::mask(crz)};
  }

 private:
  // What stands at one vector's places from |q|: at the rare bytes' offsets, and what
  // stands at and just after the first.
  struct Places {
    Reg first_here, second_here, cr_here, ctrl_z_here, lf_next, next;
  };
  Places look(const unsigned char* q) const {
    const Reg here = V::load(q + first_at_), next = V::load(q + first_at_ + 1);
    return {V::eq(here, first_), V::eq(V::load(q + second_at_), second_),
            V::eq(here, cr_),    V::eq(here, ctrl_z_),
            V::eq(next, lf_),    next};
  }
  // x | (a & b) and x | (a & ~b): in one step where V has them, else in two.
  static Reg or_and(Reg x, Reg a, Reg b) {
    if constexpr (requires { V::or_and(x, a, b); }) return V::or_and(x, a, b);
    return V::or_(x, V::and_(a, b));
  }
  static Reg or_andnot(Reg x, Reg a, Reg b) {
    if constexpr (requires { V::or_andnot(x, a, b); }) return V::or_andnot(x, a, b);
    return V::or_(x, V::andnot(a, b));
  }
  // A CR not followed by LF, or a Ctrl-Z, at the first rare byte's offset.
  static Reg cr_or_ctrl_z(const Places& p) {
    return or_andnot(p.ctrl_z_here, p.cr_here, p.lf_next);
  }
  static Reg coarse_hits(const Places& p) {
    return or_and(cr_or_ctrl_z(p), p.first_here, p.second_here);
  }

  Reg cr_, lf_, ctrl_z_, first_, second_;
  std::size_t first_at_, second_at_;
};

// The way over V: offset 0 and the tail byte by byte, the blocks between with their tests.
template <typename V>
std::size_t filter(const char* data, std::size_t from, std::size_t to, std::size_t end,
                   const CandidateText& text) {
  if (text.text.empty()) return from;
  SoughtText sought(text);
  const Blocks<V> blocks(sought);
  const unsigned char* p = bytes(data);
  if (from == 0 && to > 0 && candidate_at(p, 0, end, sought)) return 0;
  std::size_t i = blocks_begin(from);
  if (i > to) return to;
  const std::size_t stop = blocks_end(i, to, end, sought.text.size());
  if (i >= stop) return byte_by_byte(p, i, to, end, sought);
  // The CRs and Ctrl-Zs that a block finds past its own 64 bytes are carried to the
  // next one; before the first block, those in the bytes it does not test.
  const std::size_t shift = sought.first;  // below kBlock
  std::uint64_t carry = 0;
  for (std::size_t c = 0; c < shift; ++c) {
    carry |= static_cast<std::uint64_t>((p[i + c] == kCr) | (p[i + c] == kCtrlZ)) << c;
  }
  for (; i < stop; i += kBlock) {
    // Nearly every block has no hit: those are passed over with the cheapest test. Once
    // one has been, the next may start anywhere up to its end: where the vector of the
    // first rare byte is aligned, so that fewer loads cross a cache line.
    if (carry == 0 && blocks.quiet(p + i)) {
      i += kBlock - (reinterpret_cast<std::uintptr_t>(p + i + shift) & (kBlock - 1));
      while (i + kBlock < stop && blocks.quiet(p + i) && blocks.quiet(p + i + kBlock))
        i += 2 * kBlock;
      while (i < stop && blocks.quiet(p + i)) i += kBlock;
      if (i >= stop) break;
    }
    const BlockBits bits = blocks(p + i);
    const std::uint64_t crz = shift == 0 ? bits.crz : bits.crz << shift | carry;
    carry = shift == 0 ? 0 : bits.crz >> (kBlock - shift);
    std::size_t at;
    if ((bits.text | crz) != 0 && first_in_block(p, i, bits.text | crz, end, sought, at)) return at;
  }
  return byte_by_byte(p, i, to, end, sought);
}
