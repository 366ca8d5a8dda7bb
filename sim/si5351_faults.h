// The chip model's bus faults: what each kind strikes, the two ways they
// are numbered, and their text form (parser, what is wrong with a bad text,
// the help lines) for the emulator's command line and the tests.
#ifndef TAVREL_SIM_SI5351_FAULTS_H
#define TAVREL_SIM_SI5351_FAULTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::sim {

struct Si5351Fault {
  enum class Kind {
    None,
    Absent,
    NackAt,
    NackFrom,
    NackReg,
    NackAddress,   // the address byte of transaction n (or of every one from n on)
    NackRegister,  // the register byte of transaction n (or from n on)
    NackData,      // the data byte(s) the master writes in transaction n (or from n on)
    CorruptRead,   // every byte read in transaction n comes back XORed with `mask`
  } kind = Kind::None;
  uint32_t n = 0;       // NackAt / NackFrom: 1-based number of the data transfer;
                        // NackAddress / NackRegister / NackData / CorruptRead: 1-based
                        // number of the transaction (every START..STOP, probes included)
  uint8_t reg = 0;      // NackReg
  bool onward = false;  // NackAddress / NackRegister / NackData / CorruptRead: from
                        // transaction n on
  uint8_t mask = 0xFF;  // CorruptRead: bits flipped in each byte read
};
// A *transaction* is what the chip sees from a START with its address to the
// STOP (a read's write phase, repeated START and read phase are one
// transaction; any other repeated START ends one transaction and begins the
// next). Every transaction is numbered, 1-based, probes and NACKed ones
// included, so a number taken from Si5351Transfer::transaction of a
// fault-free run picks the same transaction in a run with a fault, up to the
// point where the fault changes what the master does.
// A *data transfer* is a transaction in which the master sent at least one
// byte after the address (register writes and register reads). Address-only
// transactions are *probes* (logged and numbered as transactions, never
// counted as data transfers).
// Absent: every address byte is NACKed.
// NackAt(n): the n-th data transfer is NACKed at its first byte (the register
// number), all else normal.
// NackFrom(n): the n-th data transfer is NACKed at its first byte and from
// then on every address byte (probes included) is NACKed (a chip that went
// silent).
// NackReg(r): every data transfer whose register number is r is NACKed at
// that byte.
// NackAddress(n): transaction n's first address byte is NACKed (not the
// address after a read's repeated START).
// NackRegister(n): transaction n's register byte is NACKed; a transaction
// without one (a probe, a read straight after START) is not struck.
// NackData(n): the first data byte the master writes after the register byte
// in transaction n is NACKed (in a one-byte write, its only and last byte); a
// register read writes no data byte and is not struck.
// CorruptRead(n, mask): each byte the chip sends in transaction n goes out
// XORed with mask (the register file is untouched); several matching
// CorruptRead faults XOR all their masks.
// With `onward` the four kinds above strike every transaction from n on.
// A NACKed byte changes no register (nor the register pointer). Once a byte
// is NACKed the model NACKs everything until STOP.
// A read straight after START (no register number) is a data transfer too:
// it starts at the current pointer, that pointer is its register number, and
// since the master sends no byte NackAt, NackFrom and NackReg strike at its
// address byte.

// The two numberings in one place: which count a fault's `n` is.
enum class Si5351Numbering {
  None,          // no number (None, Absent, NackReg)
  DataTransfer,  // Si5351Transfer::number: NackAt, NackFrom
  Transaction,   // Si5351Transfer::transaction: NackAddress, NackRegister, NackData,
                 // CorruptRead
};
Si5351Numbering numberingOf(Si5351Fault::Kind kind);

// ---------------------------------------------------------------- text form

// One form of the text, as the help lists it.
struct Si5351FaultForm {
  const char *key;      // the text before '=' (the whole text for "absent")
  const char *syntax;   // "nack-at=N"
  const char *meaning;  // what it does; lines separated by '\n'
};
// Every form but "none", in the order the help lists them.
const std::vector<Si5351FaultForm> &si5351FaultForms();
// The two numberings as the help explains them (ends in a newline).
extern const char kSi5351FaultNumbering[];

// A text read as a fault: "absent", "nack-at=N", "nack-from=N" (N >= 1),
// "nack-reg=R" (R decimal or 0x hex, 0..255); "nack-address=N",
// "nack-register=N", "nack-data=N" (transaction N >= 1; "N-": from N on);
// "corrupt-read=N" (mask 0xFF) or "corrupt-read=N:MASK" (MASK decimal or 0x
// hex, 1..255; N may be "N-" too); also "none".
struct Si5351FaultReading {
  enum class Outcome {
    Fault,       // `fault` holds it
    NotAFault,   // no '=' and not a bare form
    UnknownKey,  // `key` is no fault's
    BadValue,    // `key` is known, its value is not; `problem` says why
  } outcome = Outcome::NotAFault;
  Si5351Fault fault{};
  std::string key;
  std::string problem;
};
Si5351FaultReading readSi5351Fault(const std::string &text);
// readSi5351Fault's fault; false on bad text, and `out` is left as it was.
bool parseSi5351Fault(const std::string &text, Si5351Fault &out);

}  // namespace tavrel::sim

#endif  // TAVREL_SIM_SI5351_FAULTS_H
