// Register facts the emulated peripherals need that the device header
// (stm32g031xx.h) does not carry yet. Each one is named here once; the
// values come from the STM32G031 register fact sheet or, for the core
// registers, from the Armv6-M architecture.
#ifndef TAVREL_EMU_DEVICE_EXTRA_H
#define TAVREL_EMU_DEVICE_EXTRA_H

#include <cstdint>

namespace tavrel::emu::extra {

// Memory map: main flash is also seen at address 0 (the boot alias with
// SYSCFG_CFGR1.MEM_MODE = 00, booting from main flash).
constexpr uint32_t kFlashAliasBase = 0x00000000u;

// Block sizes of the register windows the board maps.
constexpr uint32_t kRccSize = 0x400u;
constexpr uint32_t kPwrSize = 0x400u;
constexpr uint32_t kFlashRegSize = 0x400u;
constexpr uint32_t kSysTickSize = 0x10u;     // 0xE000E010-0xE000E01F
constexpr uint32_t kNvicSize = 0xC00u;       // 0xE000E100-0xE000ECFF
constexpr uint32_t kScbSize = 0x300u;        // 0xE000ED00-0xE000EFFF

// RCC
constexpr uint32_t kRccPllcfgrOffset = 0x0Cu;
constexpr uint32_t kRccIoprstrGpioaRst = 1u << 0;
constexpr uint32_t kRccIoprstrGpiocRst = 1u << 2;
constexpr uint32_t kRccIoprstrMask = 0x2Fu;       // GPIOA..D, GPIOF
constexpr uint32_t kRccIopenrMask = 0x2Fu;        // GPIOAEN..GPIODEN, GPIOFEN
constexpr uint32_t kRccApbr1Mask = 0xFFFFFFFFu;   // APBENR1/APBRSTR1: stored as written
constexpr uint32_t kRccApbr2Mask = 0xFFFFFFFFu;   // APBENR2/APBRSTR2: stored as written
constexpr uint32_t kRccCcipr1I2c1SelPos = 12u;
constexpr uint32_t kRccCcipr1I2c1SelMsk = 3u << kRccCcipr1I2c1SelPos;
constexpr uint32_t kRccCfgrMcoselMsk = 7u << 24;
constexpr uint32_t kRccCfgrMcopreMsk = 7u << 28;
constexpr uint32_t kRccCfgrSwHse = 1u;
constexpr uint32_t kRccCfgrSwPll = 2u;
constexpr uint32_t kRccCfgrSwLsi = 3u;
constexpr uint32_t kRccCfgrSwLse = 4u;
constexpr uint32_t kHsi16Hz = 16000000u;
constexpr uint32_t kRccHsiCalFactory = 0x40u;  // HSICAL of the emulated part (any factory value)

// PWR CR1 writable fields: LPMS 2:0, FPD_STOP 3, FPD_LPRUN 4, FPD_LPSLP 5,
// DBP 8, VOS 10:9, LPR 14.
constexpr uint32_t kPwrCr1WritableMsk = 0x473Fu;

// FLASH ACR: bit 10 is reserved and reads 1.
constexpr uint32_t kFlashAcrReserved10 = 1u << 10;
constexpr uint32_t kFlashAcrMaxLatency = 2u;

// GPIO
constexpr uint32_t kGpioPins = 16u;
constexpr uint32_t kGpioLckrMsk = 0x1FFFFu;  // LCK15..0 and LCKK
constexpr uint32_t kGpioLckrLckk = 1u << 16;

// I2C CR1 bits above GCEN (SMBus and PEC), and the writable mask.
constexpr uint32_t kI2cCr1SmbHen = 1u << 20;
constexpr uint32_t kI2cCr1SmbDen = 1u << 21;
constexpr uint32_t kI2cCr1AlertEn = 1u << 22;
constexpr uint32_t kI2cCr1PecEn = 1u << 23;
constexpr uint32_t kI2cCr1WritableMsk = 0x00FFDFFFu;  // bit 13 reserved
constexpr uint32_t kI2cCr2WritableMsk = 0x07FFFFFFu;
constexpr uint32_t kI2cOar1WritableMsk = 0x87FFu;
constexpr uint32_t kI2cOar2WritableMsk = 0x87FEu;
constexpr uint32_t kI2cTxdataMsk = 0xFFu;
constexpr uint32_t kI2cTimingrWritableMsk = 0xF0FFFFFFu;  // bits 27:24 reserved
constexpr uint32_t kI2cTimeoutrWritableMsk = 0x8FFF9FFFu;
constexpr uint32_t kI2cTimeoutrTimoutEn = 1u << 15;
constexpr uint32_t kI2cTimeoutrTextEn = 1u << 31;
constexpr uint32_t kI2cAddcodeMsk = 0x7Fu << 17;
constexpr uint32_t kI2cPeMinLowI2cClocks = 3u;  // PE must stay 0 at least 3 APB clocks

// SysTick register offsets within its window (SysTick_BASE).
constexpr uint32_t kSysTickCtrlOffset = 0x0u;
constexpr uint32_t kSysTickLoadOffset = 0x4u;
constexpr uint32_t kSysTickValOffset = 0x8u;
constexpr uint32_t kSysTickCalibOffset = 0xCu;
constexpr uint32_t kSysTickCtrlWritableMsk = 0x7u;  // ENABLE, TICKINT, CLKSOURCE
constexpr uint32_t kSysTickRefDivider = 8u;         // external reference = HCLK/8

// SCB
constexpr uint32_t kScbCpuidCortexM0PlusR0p1 = 0x410CC601u;  // Arm, Armv6-M, part C60, r0p1
constexpr uint32_t kScbIcsrVectActiveMsk = 0x3Fu;
constexpr uint32_t kScbVtorTbloffMsk = 0xFFFFFF00u;  // 256-byte aligned on this core
constexpr uint32_t kScbAircrVectKeyMsk = 0xFFFFu << 16;
constexpr uint32_t kScbAircrVectKeyStat = 0xFA05u << 16;  // what VECTKEY reads as
constexpr uint32_t kScbAircrVectClrActive = 1u << 1;
constexpr uint32_t kScbScrWritableMsk = 0x16u;  // SLEEPONEXIT, SLEEPDEEP, SEVONPEND
constexpr uint32_t kScbCcrValue = 0x208u;       // STKALIGN | UNALIGN_TRP, read-only
constexpr uint32_t kScbShprByteMsk = 0xC0u;     // implemented priority bits of a byte
constexpr uint32_t kScbShpr2WritableMsk = kScbShprByteMsk << 24;
constexpr uint32_t kScbShpr3WritableMsk = (kScbShprByteMsk << 24) | (kScbShprByteMsk << 16);
constexpr uint32_t kScbShcsrOffset = 0x24u;  // debugger-only on this core

// NVIC
constexpr uint32_t kNvicIrqCount = 32u;
constexpr uint32_t kNvicIprCount = 8u;
constexpr uint32_t kNvicIprWritableMsk = 0xC0C0C0C0u;
constexpr uint32_t kI2c2Irq = 24u;

}  // namespace tavrel::emu::extra

#endif  // TAVREL_EMU_DEVICE_EXTRA_H
