/*
 * Reads the text form of a bus fault and tells which count a fault's number refers to. A text is
 * split at its '=', the key picks the kind, and a value parser for that kind fills in the fault or
 * returns the problem as text. The outcome keeps apart a word that is no fault, an unknown key and
 * a bad value, and the bool variant folds these into one failure. Help texts, key table and
 * parsers are separate, so a changed key or range has to be carried through each of them.
 */
#include "si5351_faults.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace tavrel::sim {

using Kind = Si5351Fault::Kind;

Si5351Numbering numberingOf(Kind kind) {
  // Each kind is listed and there is no default, so a compiler that checks enum switches can point
  // here when a kind is added.
  switch (kind) {
    case Kind::NackAt:
    case Kind::NackFrom:
      return Si5351Numbering::DataTransfer;
    case Kind::NackAddress:
    case Kind::NackRegister:
    case Kind::NackData:
    case Kind::CorruptRead:
      return Si5351Numbering::Transaction;
    case Kind::None:
    case Kind::Absent:
    case Kind::NackReg:
      break;
  }
  return Si5351Numbering::None;
}

const std::vector<Si5351FaultForm> &si5351FaultForms() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid.
  static const std::vector<Si5351FaultForm> forms{
      {"absent", "absent", "the chip never answers (every address NACKed)"},
      {"nack-at", "nack-at=N", "the Nth register transfer is NACKed at its register byte"},
      {"nack-from", "nack-from=N", "as nack-at, and the chip stays silent from then on"},
      {"nack-reg", "nack-reg=R",
       "every transfer to register R (0-255, decimal or 0x hex) is NACKed"},
      {"nack-address", "nack-address=N",
       "the address byte of bus transaction N is NACKed; N- : of N and every later one"},
      {"nack-register", "nack-register=N", "the register byte of transaction N (N-: from N on)"},
      {"nack-data", "nack-data=N",
       "the data bytes the MCU writes in transaction N (N-: from N on)"},
      {"corrupt-read", "corrupt-read=N[:MASK]",
       "every byte read in transaction N comes back XORed with MASK\n"
       "(1-255, default 0xFF); N-[:MASK]: in N and every later one"},
  };
  return forms;
}

const char kSi5351FaultNumbering[] =
    "Register transfers (nack-at, nack-from) count transactions that carry a register number, "
    "from 1;\n"
    "bus transactions (nack-address and the others) count every START..STOP, probes included, "
    "from 1.\n"
    "N is at most 4294967295.\n";

namespace {

const char kTransferProblem[] = "N is a register transfer number, 1 to 4294967295";
const char kTransactionProblem[] =
    "N is a bus transaction number (probes included), 1 to 4294967295; N- for N and every "
    "later one";
const char kRegisterProblem[] = "R is a register number, 0 to 255 (decimal or 0x hex)";
const char kMaskProblem[] =
    "MASK is the bits flipped in each byte read, 1 to 255 (decimal or 0x hex)";

// Writes `out` only on success. Leading zeros do not mean octal, as the radix is passed
// explicitly: "010" is ten.
bool parseNumber(const std::string &text, uint32_t &out, bool allowHex) {
  // strtoull itself would skip blanks and take a sign, turning "-1" into a huge number, so the
  // first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return false;  // no sign, no blanks
  }
  int radix = 10;
  const char *p = text.c_str();
  // A bare "0x" is too short for this branch; it is read as decimal and fails at the 'x'.
  if (allowHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    p += 2;
    // Past the prefix a sign or blank could again reach strtoull, as in "0x-5", so the next
    // character is tested too.
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))) {
      return false;
    }
  }
  // strtoull reports overflow through errno but does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(p, &end, radix);
  // Three separate failures: overflow of 64 bits, trailing characters, and values such as
  // 4294967296 that strtoull accepts but 32 bits cannot hold.
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) {
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// "N" or "N-" (from N on), N >= 1.
bool parseTransaction(const std::string &text, Si5351Fault &f) {
  // "5-" gives n = 5 with onward set. A lone "-" leaves an empty number, which parseNumber
  // rejects.
  const bool onward = !text.empty() && text.back() == '-';
  uint32_t n = 0;
  if (!parseNumber(onward ? text.substr(0, text.size() - 1) : text, n, false) || n == 0) {
    return false;  // transactions count from 1
  }
  f.n = n;
  f.onward = onward;
  return true;
}

Kind kindOf(const std::string &key) {
  static const struct {
    const char *key;
    Kind kind;
  } kKeys[] = {
      {"nack-at", Kind::NackAt},
      {"nack-from", Kind::NackFrom},
      {"nack-reg", Kind::NackReg},
      {"nack-address", Kind::NackAddress},
      {"nack-register", Kind::NackRegister},
      {"nack-data", Kind::NackData},
      {"corrupt-read", Kind::CorruptRead},
  };
  for (const auto &k : kKeys) {
    if (key == k.key) {
      return k.kind;
    }
  }
  // None doubles as "no such key". The bare words are not in the table, so "absent=1" ends up here
  // as well.
  return Kind::None;
}

// The value of a keyed fault into `f`; the problem, or empty when it is good.
std::string readValue(Kind kind, const std::string &value, Si5351Fault &f) {
  uint32_t v = 0;
  // The kind is stored before the value is checked, so `f` may be half filled on failure;
  // readSi5351Fault resets it.
  f.kind = kind;
  switch (kind) {
    case Kind::NackAt:
    case Kind::NackFrom:
      if (!parseNumber(value, v, false) || v == 0) {
        return kTransferProblem;  // transfers count from 1
      }
      f.n = v;
      return {};
    case Kind::NackReg:
      if (!parseNumber(value, v, true) || v > 0xFF) {
        return kRegisterProblem;
      }
      f.reg = static_cast<uint8_t>(v);
      return {};
    case Kind::NackAddress:
    case Kind::NackRegister:
    case Kind::NackData:
      return parseTransaction(value, f) ? std::string{} : kTransactionProblem;
    case Kind::CorruptRead: {
      // Without a colon find returns npos and substr takes the whole value. "3-:0x0F" splits into
      // transaction 3 onward and mask 15.
      const std::size_t colon = value.find(':');
      if (!parseTransaction(value.substr(0, colon), f)) {
        return kTransactionProblem;
      }
      // With no colon the mask keeps its default; a colon with nothing after it is a bad mask.
      if (colon != std::string::npos) {
        if (!parseNumber(value.substr(colon + 1), v, true) || v == 0 || v > 0xFF) {
          return kMaskProblem;  // a mask of 0 would corrupt nothing
        }
        f.mask = static_cast<uint8_t>(v);
      }
      return {};
    }
    case Kind::None:
    case Kind::Absent:
      break;
  }
  return kTransferProblem;  // not reached: only keyed kinds come here
}

}  // namespace

Si5351FaultReading readSi5351Fault(const std::string &text) {
  Si5351FaultReading r;
  if (text == "none" || text == "absent") {
    // "none" is a successful reading whose kind is None, not an error.
    r.outcome = Si5351FaultReading::Outcome::Fault;
    r.fault.kind = text == "none" ? Kind::None : Kind::Absent;
    return r;
  }
  // The first '=' splits the text; a second one stays in the value and fails the number parser.
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) {
    r.outcome = Si5351FaultReading::Outcome::NotAFault;
    return r;
  }
  r.key = text.substr(0, eq);
  const Kind kind = kindOf(r.key);
  if (kind == Kind::None) {
    r.outcome = Si5351FaultReading::Outcome::UnknownKey;
    return r;
  }
  r.problem = readValue(kind, text.substr(eq + 1), r.fault);
  r.outcome = r.problem.empty() ? Si5351FaultReading::Outcome::Fault
                                : Si5351FaultReading::Outcome::BadValue;
  // Drops whatever readValue stored before it met the problem, so a failed reading carries a
  // default fault.
  if (!r.problem.empty()) {
    r.fault = Si5351Fault{};
  }
  return r;
}

bool parseSi5351Fault(const std::string &text, Si5351Fault &out) {
  const Si5351FaultReading r = readSi5351Fault(text);
  if (r.outcome != Si5351FaultReading::Outcome::Fault) {
    return false;
  }
  out = r.fault;
  return true;
}

}  // namespace tavrel::sim
