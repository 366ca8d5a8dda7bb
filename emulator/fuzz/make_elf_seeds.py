#!/usr/bin/env python3
"""Writes the seed corpus of the image-loader fuzzer (corpus/elf/): small
hand-made ELF32 ARM executables laid out like the firmware (code in flash,
.data loaded from flash into SRAM, .bss and the reserved heap and stack in
SRAM), a few variants, and one edit list per image the fuzzer edits. The files are committed; run this again only to
change them:  python3 emulator/fuzz/make_elf_seeds.py
"""
import os
import struct

FLASH = 0x08000000
FLASH_SIZE = 64 * 1024
SRAM = 0x20000000
SRAM_SIZE = 8 * 1024

PT_LOAD = 1
SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_NOBITS = 1, 2, 3, 8
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 1, 2, 4
STB_LOCAL, STB_GLOBAL = 0, 1
STT_NOTYPE, STT_OBJECT, STT_FUNC, STT_FILE = 0, 1, 2, 4
SHN_ABS = 0xFFF1
B_SELF = 0xE7FE  # Thumb "b ." : every handler spins

# Code: vector table (SP, reset, NMI, HardFault, 12 more slots), then the
# functions, two bytes each.
FUNCS = ["Reset_Handler", "NMI_Handler", "HardFault_Handler", "Default_Handler", "Error_Handler", "main"]
VECTORS = 16


def build(text_base=FLASH, sections=True, symbols=True, bad_symbols=False, edges=False):
    """edges: ranges against the end of their memory (the .data image in the
    last word of flash, .data and .bss with frequenza in the last two words of
    SRAM, _ebss and _estack at its end), so that an off-by-one in a check is
    one small change of the file away."""
    code_at = {name: text_base + VECTORS * 4 + 2 * i for i, name in enumerate(FUNCS)}
    vectors = [SRAM + SRAM_SIZE, code_at["Reset_Handler"] | 1, code_at["NMI_Handler"] | 1,
               code_at["HardFault_Handler"] | 1] + [0] * (VECTORS - 4)
    text = struct.pack("<%dI" % VECTORS, *vectors) + struct.pack("<H", B_SELF) * len(FUNCS)
    text += b"\0" * (-len(text) % 4)
    data = struct.pack("<I", 1359000)  # one initialised word
    bss_size = 4                       # frequenza
    heap, stack = 0x200, 0x400
    if not edges:
        sidata = text_base + len(text)
        sdata = SRAM
        reserve = None  # heap and stack straight after .bss
    else:
        # .data and .bss in the last two words of SRAM, the reserved area
        # at its start; the .data image in the last word of flash.
        sidata = FLASH + FLASH_SIZE - len(data)
        sdata = SRAM + SRAM_SIZE - len(data) - bss_size
        reserve = SRAM
        heap = 0
    edata = sdata + len(data)
    sbss, ebss = edata, edata + bss_size
    freq = 0xFFFFFFFE if bad_symbols else sbss
    if reserve is None:
        reserve = ebss
    ehdr_size, phdr_size, shdr_size = 52, 32, 40
    phnum = 3
    text_off = 0x100
    data_off = text_off + len(text)
    phdrs = [
        (PT_LOAD, text_off, text_base, text_base, len(text), len(text), 5, 4),
        (PT_LOAD, data_off, sdata, sidata, len(data), len(data) + bss_size, 6, 4),
        (PT_LOAD, data_off + len(data), reserve, sidata + len(data), 0, heap + stack, 6, 4),
    ]

    body = bytearray(text_off)
    body += text + data
    shdrs = [(0, 0, 0, 0, 0, 0, 0, 0, 0, 0)]
    names = bytearray(b"\0")

    def name(s):
        off = len(names)
        names.extend(s.encode() + b"\0")
        return off

    if sections:
        shdrs.append((name(".text"), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, text_base, text_off, len(text), 0, 0, 4, 0))
        shdrs.append((name(".data"), SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, sdata, data_off, len(data), 0, 0, 4, 0))
        shdrs.append((name(".bss"), SHT_NOBITS, SHF_ALLOC | SHF_WRITE, sbss, data_off + len(data), bss_size, 0, 0, 4, 0))
        if symbols:
            strtab = bytearray(b"\0")

            def sym_name(s):
                off = len(strtab)
                strtab.extend(s.encode() + b"\0")
                return off

            syms = [(0, 0, 0, 0, 0),
                    (sym_name("seed.s"), 0, 0, STB_LOCAL << 4 | STT_FILE, SHN_ABS),
                    (sym_name("$t"), code_at["Reset_Handler"], 0, STB_LOCAL << 4 | STT_NOTYPE, 1),
                    (sym_name("$d"), text_base, 0, STB_LOCAL << 4 | STT_NOTYPE, 1)]
            first_global = len(syms)
            for f in FUNCS:
                syms.append((sym_name(f), code_at[f] | 1, 2, STB_GLOBAL << 4 | STT_FUNC, 1))
            syms += [
                (sym_name("frequenza"), freq, 4, STB_GLOBAL << 4 | STT_OBJECT, 3),
                (sym_name("_estack"), SRAM + SRAM_SIZE, 0, STB_GLOBAL << 4, SHN_ABS),
                (sym_name("_sidata"), sidata, 0, STB_GLOBAL << 4, SHN_ABS),
                (sym_name("_sdata"), sdata, 0, STB_GLOBAL << 4, 2),
                (sym_name("_edata"), edata, 0, STB_GLOBAL << 4, 2),
                (sym_name("_sbss"), sbss, 0, STB_GLOBAL << 4, 3),
                (sym_name("_ebss"), 0 if bad_symbols else ebss, 0, STB_GLOBAL << 4, 3),
                (sym_name("_Min_Heap_Size"), 0xFFFFFFF0 if bad_symbols else heap, 0, STB_GLOBAL << 4, SHN_ABS),
                (sym_name("_Min_Stack_Size"), stack, 0, STB_GLOBAL << 4, SHN_ABS),
            ]
            symtab = b"".join(struct.pack("<IIIBBH", n, v, s, info, 0, shndx) for n, v, s, info, shndx in syms)
            body += b"\0" * (-len(body) % 4)
            sym_off = len(body)
            body += symtab
            str_off = len(body)
            body += strtab
            symtab_index = len(shdrs)
            shdrs.append((name(".symtab"), SHT_SYMTAB, 0, 0, sym_off, len(symtab), symtab_index + 1, first_global, 4, 16))
            shdrs.append((name(".strtab"), SHT_STRTAB, 0, 0, str_off, len(strtab), 0, 0, 1, 0))
        shstr_index = len(shdrs)
        shdrs.append((name(".shstrtab"), SHT_STRTAB, 0, 0, 0, 0, 0, 0, 1, 0))  # offset and size below
        shstr_off = len(body)
        body += names
        n, t, fl, a, _, _, l, i, al, es = shdrs[-1]
        shdrs[-1] = (n, t, fl, a, shstr_off, len(names), l, i, al, es)
        body += b"\0" * (-len(body) % 4)
        shoff = len(body)
        for sh in shdrs:
            body += struct.pack("<10I", *sh)
        shnum = len(shdrs)
    else:
        shoff, shnum, shstr_index = 0, 0, 0

    ident = b"\x7fELF" + bytes([1, 1, 1]) + b"\0" * 9
    ehdr = ident + struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, code_at["Reset_Handler"] | 1, ehdr_size, shoff,
                               0x05000200, ehdr_size, phdr_size, phnum, shdr_size, shnum, shstr_index)
    body[0:ehdr_size] = ehdr
    at = ehdr_size
    for ph in phdrs:
        body[at:at + phdr_size] = struct.pack("<8I", *ph)
        at += phdr_size
    return bytes(body)


# The images fuzz_elf.cpp edits, in the order of its LLVMFuzzerInitialize:
# an input that is not an ELF file selects one by its first byte, and its
# further bytes are edits, seven each (see edits() there).
TEMPLATES = ["minimal.elf", "edges.elf", "flash-alias.elf", "stripped.elf", "no-sections.elf"]
NO_EDIT = bytes([2, 0, 0, 8, 0, 0, 0])  # add a delta of 0 to the first field


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "elf")
    os.makedirs(out, exist_ok=True)
    seeds = {
        "minimal.elf": build(),
        "stripped.elf": build(symbols=False),
        "no-sections.elf": build(sections=False),
        "flash-alias.elf": build(text_base=0),
        "unusable-symbols.elf": build(bad_symbols=True),
        "edges.elf": build(edges=True),
        "truncated.elf": build()[:200],
    }
    for i, name in enumerate(TEMPLATES):
        seeds["edit-" + name.replace(".elf", ".bin")] = bytes([i]) + NO_EDIT
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
