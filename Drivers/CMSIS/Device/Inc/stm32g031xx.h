// STM32G031 device registers: the peripherals this firmware touches, their
// base addresses, register layout and bit fields, named once: whatever works
// on these registers takes its addresses and bit positions from here. Each
// register block is a struct and a set of *_OFFSET constants (reserved gaps
// sized from the offsets); the compiler checks every member against its
// offset, so neither can drift from the other. Reset values are built from
// the named bits.
#ifndef STM32G031XX_H
#define STM32G031XX_H

#include <cstddef>
#include <cstdint>

// The compiler must perform each volatile access as written and keep volatile accesses in order,
// so a loop polling a status flag really rereads the register. It does not order ordinary memory
// accesses around them.
#define __IO volatile
// The const half makes a write through the member a compile error; reads still go to the hardware
// each time because the value can change by itself.
#define __I volatile const

// The struct member `field` of `type` lies at `offset`.
#define TAVREL_REGISTER_AT(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " is not at " #offset)

// ---------------------------------------------------------------- memory map
constexpr uint32_t FLASH_BASE = 0x08000000u;  // main flash (aliased at 0 at boot)
constexpr uint32_t SRAM_BASE = 0x20000000u;
// 8 KiB is 0x2000 bytes, so the last byte is at 0x20001FFF and SRAM_BASE + SRAM_SIZE = 0x20002000
// is already outside.
constexpr uint32_t SRAM_SIZE = 8u * 1024u;  // every G031 variant
constexpr uint32_t FLASH_SIZE_G031X4 = 16u * 1024u;
constexpr uint32_t FLASH_SIZE_G031X8 = 64u * 1024u;

constexpr uint32_t PWR_BASE = 0x40007000u;
constexpr uint32_t I2C1_BASE = 0x40005400u;
constexpr uint32_t I2C2_BASE = 0x40005800u;
constexpr uint32_t SYSCFG_BASE = 0x40010000u;
constexpr uint32_t RCC_BASE = 0x40021000u;
constexpr uint32_t EXTI_BASE = 0x40021800u;
// Registers of the flash interface, not flash contents: the memory array itself is at FLASH_BASE.
constexpr uint32_t FLASH_R_BASE = 0x40022000u;
constexpr uint32_t GPIOA_BASE = 0x50000000u;
constexpr uint32_t GPIOB_BASE = 0x50000400u;
constexpr uint32_t GPIOC_BASE = 0x50000800u;
constexpr uint32_t GPIOD_BASE = 0x50000C00u;
// Ports lie 0x400 apart by letter, A being 0. F is number 5, so 0x50000000 + 5 * 0x400 =
// 0x50001400; the slot for E stays empty. The RCC port bits follow the same numbering.
constexpr uint32_t GPIOF_BASE = 0x50001400u;
constexpr uint32_t SCS_BASE = 0xE000E000u;
constexpr uint32_t SysTick_BASE = 0xE000E010u;
constexpr uint32_t NVIC_BASE = 0xE000E100u;
constexpr uint32_t SCB_BASE = 0xE000ED00u;

// Address windows of the register blocks: 1 KiB per bus peripheral; the
// core's SysTick, NVIC and SCB within the system control space.
constexpr uint32_t RCC_SIZE = 0x400u;
constexpr uint32_t PWR_SIZE = 0x400u;
constexpr uint32_t FLASH_R_SIZE = 0x400u;
constexpr uint32_t SYSCFG_SIZE = 0x400u;
constexpr uint32_t SysTick_SIZE = 0x10u;  // 0xE000E010-0xE000E01F
// 0xE000E100 + 0xC00 = 0xE000ED00, which is SCB_BASE: the two windows touch without overlapping,
// so an address belongs to one of them at most.
constexpr uint32_t NVIC_SIZE = 0xC00u;    // 0xE000E100-0xE000ECFF
constexpr uint32_t SCB_SIZE = 0x300u;     // 0xE000ED00-0xE000EFFF

// The internal oscillator HSI16: the system clock out of reset.
constexpr uint32_t HSI16_HZ = 16000000u;

// ---------------------------------------------------------------- RCC
constexpr uint32_t RCC_CR_OFFSET = 0x00u;
constexpr uint32_t RCC_ICSCR_OFFSET = 0x04u;
constexpr uint32_t RCC_CFGR_OFFSET = 0x08u;
constexpr uint32_t RCC_PLLCFGR_OFFSET = 0x0Cu;
constexpr uint32_t RCC_IOPRSTR_OFFSET = 0x24u;
constexpr uint32_t RCC_AHBRSTR_OFFSET = 0x28u;
constexpr uint32_t RCC_APBRSTR1_OFFSET = 0x2Cu;
constexpr uint32_t RCC_APBRSTR2_OFFSET = 0x30u;
constexpr uint32_t RCC_IOPENR_OFFSET = 0x34u;
constexpr uint32_t RCC_AHBENR_OFFSET = 0x38u;
constexpr uint32_t RCC_APBENR1_OFFSET = 0x3Cu;
constexpr uint32_t RCC_APBENR2_OFFSET = 0x40u;
constexpr uint32_t RCC_CCIPR_OFFSET = 0x54u;
// Members stand in ascending address order, with the gaps filled by reserved words. To add a
// register that lies inside a gap, split the reserved array around it; otherwise everything after
// it moves and the offset checks below fail.
struct RCC_TypeDef {
  __IO uint32_t CR;
  __IO uint32_t ICSCR;
  __IO uint32_t CFGR;
  __IO uint32_t PLLCFGR;
  // (0x24 - 0x0C) / 4 - 1 = 5 words, covering 0x10 to 0x20. The - 1 takes off PLLCFGR itself,
  // which sits at the start of the measured distance.
  uint32_t RESERVED0[(RCC_IOPRSTR_OFFSET - RCC_PLLCFGR_OFFSET) / 4u - 1u];
  __IO uint32_t IOPRSTR;
  __IO uint32_t AHBRSTR;
  __IO uint32_t APBRSTR1;
  __IO uint32_t APBRSTR2;
  __IO uint32_t IOPENR;
  __IO uint32_t AHBENR;
  __IO uint32_t APBENR1;
  __IO uint32_t APBENR2;
  // (0x54 - 0x40) / 4 - 1 = 4 words, covering 0x44 to 0x50.
  uint32_t RESERVED1[(RCC_CCIPR_OFFSET - RCC_APBENR2_OFFSET) / 4u - 1u];
  __IO uint32_t CCIPR;
};
TAVREL_REGISTER_AT(RCC_TypeDef, CR, RCC_CR_OFFSET);
TAVREL_REGISTER_AT(RCC_TypeDef, ICSCR, RCC_ICSCR_OFFSET);
TAVREL_REGISTER_AT(RCC_TypeDef, CFGR, RCC_CFGR_OFFSET);
TAVREL_REGISTER_AT(RCC_TypeDef, PLLCFGR, RCC_PLLCFGR_OFFSET);
TAVREL_REGISTER_AT(RCC_TypeDef, IOPRSTR, RCC_IOPRSTR_OFFSET);
TAVREL_REGISTER_AT(RCC_TypeDef, AHBRSTR, RCC_AHBRSTR_OFFSET);
TAVREL_REGISTER_AT(RCC_TypeDef, APBRSTR1, RCC_APBRSTR1_OFFSET);
TAVREL_REGISTER_AT(RCC_TypeDef, APBRSTR2, RCC_APBRSTR2_OFFSET);
TAVREL_REGISTER_AT(RCC_TypeDef, IOPENR, RCC_IOPENR_OFFSET);
TAVREL_REGISTER_AT(RCC_TypeDef, AHBENR, RCC_AHBENR_OFFSET);
TAVREL_REGISTER_AT(RCC_TypeDef, APBENR1, RCC_APBENR1_OFFSET);
TAVREL_REGISTER_AT(RCC_TypeDef, APBENR2, RCC_APBENR2_OFFSET);
TAVREL_REGISTER_AT(RCC_TypeDef, CCIPR, RCC_CCIPR_OFFSET);
// The offset checks cannot notice a member appended after the last one; the size check does.
// Adding a register there means moving this bound to the new last offset.
static_assert(sizeof(RCC_TypeDef) == RCC_CCIPR_OFFSET + 4u, "RCC_TypeDef ends after CCIPR");

// The ON bits are requests and the RDY bits are the hardware's answer. A clock source has to
// report ready before the system clock is switched to it.
constexpr uint32_t RCC_CR_HSION = 1u << 8;
constexpr uint32_t RCC_CR_HSIKERON = 1u << 9;
constexpr uint32_t RCC_CR_HSIRDY = 1u << 10;
// The field is a power of two: code n divides HSI16 by 2^n before it becomes HSISYS. Code 3 gives
// 16 MHz / 8 = 2 MHz, so HSI16_HZ is the system clock only while this field is 0.
constexpr uint32_t RCC_CR_HSIDIV_Pos = 11u;
constexpr uint32_t RCC_CR_HSIDIV_Msk = 7u << RCC_CR_HSIDIV_Pos;
constexpr uint32_t RCC_CR_HSEON = 1u << 16;
constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
constexpr uint32_t RCC_CR_HSEBYP = 1u << 18;
constexpr uint32_t RCC_CR_CSSON = 1u << 19;
constexpr uint32_t RCC_CR_PLLON = 1u << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;
// HSIDIV is 0 in this value, so HSISYS equals the undivided HSI16.
constexpr uint32_t RCC_CR_RESET = RCC_CR_HSION | RCC_CR_HSIRDY;  // 0x500

constexpr uint32_t RCC_ICSCR_HSICAL_Pos = 0u;
constexpr uint32_t RCC_ICSCR_HSICAL_Msk = 0xFFu << RCC_ICSCR_HSICAL_Pos;
constexpr uint32_t RCC_ICSCR_HSITRIM_Pos = 8u;
constexpr uint32_t RCC_ICSCR_HSITRIM_Msk = 0x7Fu << RCC_ICSCR_HSITRIM_Pos;
// A plain field value, the middle of the 7-bit range 0 to 127. It has to be shifted by
// RCC_ICSCR_HSITRIM_Pos before it goes into the register: 64 << 8 = 0x4000.
constexpr uint32_t RCC_ICSCR_HSITRIM_RESET = 64u;

// SW is what software asks for, SWS is what the hardware is running on. A switch is complete only
// when SWS shows the code written to SW; until then the old source still drives the core.
constexpr uint32_t RCC_CFGR_SW_Pos = 0u;
constexpr uint32_t RCC_CFGR_SW_Msk = 7u << RCC_CFGR_SW_Pos;
constexpr uint32_t RCC_CFGR_SWS_Pos = 3u;
constexpr uint32_t RCC_CFGR_SWS_Msk = 7u << RCC_CFGR_SWS_Pos;
// Codes below 8 leave the clock undivided; 8 means divide by 2, 9 by 4 and so on, with 32 left
// out, so 0xB is 16 and 0xC is 64.
constexpr uint32_t RCC_CFGR_HPRE_Pos = 8u;
constexpr uint32_t RCC_CFGR_HPRE_Msk = 0xFu << RCC_CFGR_HPRE_Pos;
// Codes below 4 leave PCLK equal to HCLK; 4 to 7 divide by 2, 4, 8 and 16.
constexpr uint32_t RCC_CFGR_PPRE_Pos = 12u;
constexpr uint32_t RCC_CFGR_PPRE_Msk = 7u << RCC_CFGR_PPRE_Pos;
constexpr uint32_t RCC_CFGR_MCOSEL_Pos = 24u;
constexpr uint32_t RCC_CFGR_MCOSEL_Msk = 7u << RCC_CFGR_MCOSEL_Pos;
constexpr uint32_t RCC_CFGR_MCOPRE_Pos = 28u;
constexpr uint32_t RCC_CFGR_MCOPRE_Msk = 7u << RCC_CFGR_MCOPRE_Pos;
// SW / SWS codes of the system clock sources.
constexpr uint32_t RCC_CFGR_SW_HSISYS = 0u;
constexpr uint32_t RCC_CFGR_SW_HSE = 1u;
// The codes are unshifted: the PLL is written as 2 in SW and reads back in SWS as 2 << 3 = 0x10.
// Shift or mask accordingly before comparing the two.
constexpr uint32_t RCC_CFGR_SW_PLLRCLK = 2u;
constexpr uint32_t RCC_CFGR_SW_LSI = 3u;
constexpr uint32_t RCC_CFGR_SW_LSE = 4u;

// A reset bit holds its peripheral in reset for as long as it is set, so a reset is a set followed
// by a clear.
constexpr uint32_t RCC_IOPRSTR_GPIOARST = 1u << 0;
constexpr uint32_t RCC_IOPRSTR_GPIOBRST = 1u << 1;
constexpr uint32_t RCC_IOPRSTR_GPIOCRST = 1u << 2;
constexpr uint32_t RCC_IOPRSTR_GPIODRST = 1u << 3;
constexpr uint32_t RCC_IOPRSTR_GPIOFRST = 1u << 5;

// A port's clock has to be on before its registers are used: while it is off, writes have no
// effect. The clock also needs a moment after the enable, which is why a read back of the enable
// register commonly follows the write.
constexpr uint32_t RCC_IOPENR_GPIOAEN = 1u << 0;
constexpr uint32_t RCC_IOPENR_GPIOBEN = 1u << 1;
constexpr uint32_t RCC_IOPENR_GPIOCEN = 1u << 2;
constexpr uint32_t RCC_IOPENR_GPIODEN = 1u << 3;
constexpr uint32_t RCC_IOPENR_GPIOFEN = 1u << 5;
constexpr uint32_t RCC_APBENR1_I2C1EN = 1u << 21;
constexpr uint32_t RCC_APBENR1_I2C2EN = 1u << 22;
constexpr uint32_t RCC_APBENR1_DBGEN = 1u << 27;
constexpr uint32_t RCC_APBENR1_PWREN = 1u << 28;
constexpr uint32_t RCC_APBENR2_SYSCFGEN = 1u << 0;
constexpr uint32_t RCC_APBRSTR1_I2C2RST = 1u << 22;
constexpr uint32_t RCC_APBRSTR1_PWRRST = 1u << 28;
constexpr uint32_t RCC_APBRSTR2_SYSCFGRST = 1u << 0;
// I2C1's kernel clock selector; I2C2 has none on the G031 (it runs on PCLK).
constexpr uint32_t RCC_CCIPR_I2C1SEL_Pos = 12u;
// A two-bit field, 3 << 12 = 0x3000. Changing the selection changes the clock that TIMINGR counts
// in, so the timing value has to match it.
constexpr uint32_t RCC_CCIPR_I2C1SEL_Msk = 3u << RCC_CCIPR_I2C1SEL_Pos;

// ---------------------------------------------------------------- PWR
struct PWR_TypeDef {
  __IO uint32_t CR1;
  __IO uint32_t CR2;
  __IO uint32_t CR3;
  __IO uint32_t CR4;
  __IO uint32_t SR1;
  __IO uint32_t SR2;
};
constexpr uint32_t PWR_CR1_OFFSET = 0x00u;
constexpr uint32_t PWR_CR2_OFFSET = 0x04u;
constexpr uint32_t PWR_CR3_OFFSET = 0x08u;
constexpr uint32_t PWR_CR4_OFFSET = 0x0Cu;
constexpr uint32_t PWR_SR1_OFFSET = 0x10u;
constexpr uint32_t PWR_SR2_OFFSET = 0x14u;
TAVREL_REGISTER_AT(PWR_TypeDef, CR1, PWR_CR1_OFFSET);
TAVREL_REGISTER_AT(PWR_TypeDef, CR2, PWR_CR2_OFFSET);
TAVREL_REGISTER_AT(PWR_TypeDef, CR3, PWR_CR3_OFFSET);
TAVREL_REGISTER_AT(PWR_TypeDef, CR4, PWR_CR4_OFFSET);
TAVREL_REGISTER_AT(PWR_TypeDef, SR1, PWR_SR1_OFFSET);
TAVREL_REGISTER_AT(PWR_TypeDef, SR2, PWR_SR2_OFFSET);
static_assert(sizeof(PWR_TypeDef) == PWR_SR2_OFFSET + 4u, "PWR_TypeDef ends after SR2");

constexpr uint32_t PWR_CR1_LPMS_Pos = 0u;
constexpr uint32_t PWR_CR1_LPMS_Msk = 7u << PWR_CR1_LPMS_Pos;
constexpr uint32_t PWR_CR1_FPD_STOP = 1u << 3;
constexpr uint32_t PWR_CR1_FPD_LPRUN = 1u << 4;
constexpr uint32_t PWR_CR1_FPD_LPSLP = 1u << 5;
constexpr uint32_t PWR_CR1_DBP = 1u << 8;
constexpr uint32_t PWR_CR1_VOS_Pos = 9u;
constexpr uint32_t PWR_CR1_VOS_Msk = 3u << PWR_CR1_VOS_Pos;
// RANGE1 and RANGE2 are the two valid codes of one field, not independent flags. ORing RANGE2 onto
// the reset value would give code 3 (0x600), so the field must be cleared and set in a single
// write of the register.
constexpr uint32_t PWR_CR1_VOS_RANGE1 = 1u << PWR_CR1_VOS_Pos;  // 0x200
constexpr uint32_t PWR_CR1_VOS_RANGE2 = 2u << PWR_CR1_VOS_Pos;  // 0x400
constexpr uint32_t PWR_CR1_LPR = 1u << 14;
constexpr uint32_t PWR_CR1_RESET = PWR_CR1_VOS_RANGE1 | PWR_CR1_FPD_STOP;  // 0x208
// When going up to range 1, wait for this bit to clear before raising the clock; when going down
// to range 2, lower the clock first.
constexpr uint32_t PWR_SR2_VOSF = 1u << 10;  // set while the regulator changes range

// ---------------------------------------------------------------- FLASH
struct FLASH_TypeDef {
  __IO uint32_t ACR;
};
constexpr uint32_t FLASH_ACR_OFFSET = 0x00u;
TAVREL_REGISTER_AT(FLASH_TypeDef, ACR, FLASH_ACR_OFFSET);

// Order matters when the clock changes: raise the wait states before going faster and lower them
// after going slower. Otherwise the core fetches from flash sooner than the flash can deliver.
constexpr uint32_t FLASH_ACR_LATENCY_Pos = 0u;
constexpr uint32_t FLASH_ACR_LATENCY_Msk = 7u << FLASH_ACR_LATENCY_Pos;
// The three-bit field could hold up to 7, so a computed latency has to be checked against this
// limit and not just against the mask.
constexpr uint32_t FLASH_ACR_LATENCY_MAX = 2u;  // wait states the G031's flash offers
constexpr uint32_t FLASH_ACR_PRFTEN = 1u << 8;
constexpr uint32_t FLASH_ACR_ICEN = 1u << 9;
constexpr uint32_t FLASH_ACR_RESERVED_10 = 1u << 10;  // reserved, reads 1
// The instruction cache can be reset only while it is disabled, so clear ICEN first and set it
// again afterwards.
constexpr uint32_t FLASH_ACR_ICRST = 1u << 11;
constexpr uint32_t FLASH_ACR_EMPTY = 1u << 16;
constexpr uint32_t FLASH_ACR_DBG_SWEN = 1u << 18;
// Several bits are set out of reset, so writing a bare latency value would also turn off the cache
// and debugger access. Change ACR by read-modify-write.
constexpr uint32_t FLASH_ACR_RESET =
    FLASH_ACR_ICEN | FLASH_ACR_RESERVED_10 | FLASH_ACR_DBG_SWEN;  // 0x40600

// ---------------------------------------------------------------- GPIO
struct GPIO_TypeDef {
  __IO uint32_t MODER;
  __IO uint32_t OTYPER;
  __IO uint32_t OSPEEDR;
  __IO uint32_t PUPDR;
  __IO uint32_t IDR;
  // Changing one pin here takes a read-modify-write, which can lose a change an interrupt makes to
  // the same port in between. BSRR and BRR avoid that.
  __IO uint32_t ODR;
  // Bits 0 to 15 set pins and bits 16 to 31 clear them; zeros do nothing. Driving pin 6 high is 1
  // << 6, driving it low is 1 << 22, each in one write without a read.
  __IO uint32_t BSRR;
  __IO uint32_t LCKR;
  __IO uint32_t AFR[2];  // AFRL, AFRH
  __IO uint32_t BRR;
};
constexpr uint32_t GPIO_MODER_OFFSET = 0x00u;
constexpr uint32_t GPIO_OTYPER_OFFSET = 0x04u;
constexpr uint32_t GPIO_OSPEEDR_OFFSET = 0x08u;
constexpr uint32_t GPIO_PUPDR_OFFSET = 0x0Cu;
constexpr uint32_t GPIO_IDR_OFFSET = 0x10u;
constexpr uint32_t GPIO_ODR_OFFSET = 0x14u;
constexpr uint32_t GPIO_BSRR_OFFSET = 0x18u;
constexpr uint32_t GPIO_LCKR_OFFSET = 0x1Cu;
constexpr uint32_t GPIO_AFRL_OFFSET = 0x20u;
constexpr uint32_t GPIO_AFRH_OFFSET = 0x24u;
constexpr uint32_t GPIO_BRR_OFFSET = 0x28u;
TAVREL_REGISTER_AT(GPIO_TypeDef, MODER, GPIO_MODER_OFFSET);
TAVREL_REGISTER_AT(GPIO_TypeDef, OTYPER, GPIO_OTYPER_OFFSET);
TAVREL_REGISTER_AT(GPIO_TypeDef, OSPEEDR, GPIO_OSPEEDR_OFFSET);
TAVREL_REGISTER_AT(GPIO_TypeDef, PUPDR, GPIO_PUPDR_OFFSET);
TAVREL_REGISTER_AT(GPIO_TypeDef, IDR, GPIO_IDR_OFFSET);
TAVREL_REGISTER_AT(GPIO_TypeDef, ODR, GPIO_ODR_OFFSET);
TAVREL_REGISTER_AT(GPIO_TypeDef, BSRR, GPIO_BSRR_OFFSET);
TAVREL_REGISTER_AT(GPIO_TypeDef, LCKR, GPIO_LCKR_OFFSET);
// AFR is one array over two registers, so both elements are checked: the first against AFRL, the
// second against AFRH.
TAVREL_REGISTER_AT(GPIO_TypeDef, AFR[0], GPIO_AFRL_OFFSET);
TAVREL_REGISTER_AT(GPIO_TypeDef, AFR[1], GPIO_AFRH_OFFSET);
TAVREL_REGISTER_AT(GPIO_TypeDef, BRR, GPIO_BRR_OFFSET);
static_assert(sizeof(GPIO_TypeDef) == GPIO_BRR_OFFSET + 4u, "GPIO_TypeDef ends after BRR");
constexpr uint32_t GPIO_SIZE = 0x400u;
constexpr uint32_t GPIO_PIN_COUNT = 16u;
// Two bits per pin in MODER, OSPEEDR and PUPDR; four per pin in AFRL/AFRH.
constexpr uint32_t GPIO_AFR_PINS_PER_REG = 8u;
// A mode code goes in at bit 2 * pin. Clear the two bits first: a pin that starts as analog (3)
// stays analog if a new code is only ORed in. For pin 12 that means clearing 3 << 24, then setting
// 1 << 24 for output.
constexpr uint32_t GPIO_MODER_INPUT = 0u;
constexpr uint32_t GPIO_MODER_OUTPUT = 1u;
constexpr uint32_t GPIO_MODER_AF = 2u;
constexpr uint32_t GPIO_MODER_ANALOG = 3u;
constexpr uint32_t GPIO_PUPDR_NONE = 0u;
constexpr uint32_t GPIO_PUPDR_UP = 1u;
constexpr uint32_t GPIO_PUPDR_DOWN = 2u;
constexpr uint32_t GPIO_LCKR_LCK_Msk = 0xFFFFu;  // LCK15..0
// Locking takes a fixed sequence: LCKK with the pin bits, the pin bits alone, LCKK with the pin
// bits again, then a read. The pin bits must stay the same throughout, and a completed lock holds
// until the port is reset.
constexpr uint32_t GPIO_LCKR_LCKK = 1u << 16;
// The top byte 0xEB is 11 10 10 11 for pins 15 to 12: pins 14 and 13 hold code 2. Overwriting the
// whole register without keeping these two fields disconnects the debugger.
constexpr uint32_t GPIOA_MODER_RESET = 0xEBFFFFFFu;    // PA13/PA14 AF (SWD), rest analog
constexpr uint32_t GPIOA_OSPEEDR_RESET = 0x0C000000u;  // PA13 very high
// 0x24 is 00 10 01 00 for pins 15 to 12, so pin 14 has code 2 and pin 13 code 1.
constexpr uint32_t GPIOA_PUPDR_RESET = 0x24000000u;    // PA13 pull-up, PA14 pull-down
constexpr uint32_t GPIOX_MODER_RESET = 0xFFFFFFFFu;    // ports B, C, D, F: all analog
// Pin 11 falls in AFR[11 / 8] = AFR[1] at bit (11 % 8) * 4 = 12, so function 6 is written there as
// 6 << 12 = 0x6000. Pin 12 follows at bit 16.
constexpr uint32_t GPIO_AF6_I2C2 = 6u;                 // PA11 = I2C2_SCL, PA12 = I2C2_SDA

// ---------------------------------------------------------------- I2C
struct I2C_TypeDef {
  __IO uint32_t CR1;
  __IO uint32_t CR2;
  __IO uint32_t OAR1;
  __IO uint32_t OAR2;
  __IO uint32_t TIMINGR;
  __IO uint32_t TIMEOUTR;
  __IO uint32_t ISR;
  __IO uint32_t ICR;
  __IO uint32_t PECR;
  __IO uint32_t RXDR;
  __IO uint32_t TXDR;
};
constexpr uint32_t I2C_CR1_OFFSET = 0x00u;
constexpr uint32_t I2C_CR2_OFFSET = 0x04u;
constexpr uint32_t I2C_OAR1_OFFSET = 0x08u;
constexpr uint32_t I2C_OAR2_OFFSET = 0x0Cu;
constexpr uint32_t I2C_TIMINGR_OFFSET = 0x10u;
constexpr uint32_t I2C_TIMEOUTR_OFFSET = 0x14u;
constexpr uint32_t I2C_ISR_OFFSET = 0x18u;
constexpr uint32_t I2C_ICR_OFFSET = 0x1Cu;
constexpr uint32_t I2C_PECR_OFFSET = 0x20u;
constexpr uint32_t I2C_RXDR_OFFSET = 0x24u;
constexpr uint32_t I2C_TXDR_OFFSET = 0x28u;
TAVREL_REGISTER_AT(I2C_TypeDef, CR1, I2C_CR1_OFFSET);
TAVREL_REGISTER_AT(I2C_TypeDef, CR2, I2C_CR2_OFFSET);
TAVREL_REGISTER_AT(I2C_TypeDef, OAR1, I2C_OAR1_OFFSET);
TAVREL_REGISTER_AT(I2C_TypeDef, OAR2, I2C_OAR2_OFFSET);
TAVREL_REGISTER_AT(I2C_TypeDef, TIMINGR, I2C_TIMINGR_OFFSET);
TAVREL_REGISTER_AT(I2C_TypeDef, TIMEOUTR, I2C_TIMEOUTR_OFFSET);
TAVREL_REGISTER_AT(I2C_TypeDef, ISR, I2C_ISR_OFFSET);
TAVREL_REGISTER_AT(I2C_TypeDef, ICR, I2C_ICR_OFFSET);
TAVREL_REGISTER_AT(I2C_TypeDef, PECR, I2C_PECR_OFFSET);
TAVREL_REGISTER_AT(I2C_TypeDef, RXDR, I2C_RXDR_OFFSET);
TAVREL_REGISTER_AT(I2C_TypeDef, TXDR, I2C_TXDR_OFFSET);
static_assert(sizeof(I2C_TypeDef) == I2C_TXDR_OFFSET + 4u, "I2C_TypeDef ends after TXDR");
constexpr uint32_t I2C_SIZE = 0x400u;
// After PE = 0 the peripheral needs at least three APB clocks before PE = 1.
constexpr uint32_t I2C_PE_LOW_MIN_APB_CLOCKS = 3u;

// Clearing PE also acts as a software reset: the bus lines are released and the state machines and
// status flags return to their reset state, while the configuration stays. TIMINGR and the filter
// settings may be changed only while PE is 0.
constexpr uint32_t I2C_CR1_PE = 1u << 0;
constexpr uint32_t I2C_CR1_TXIE = 1u << 1;
constexpr uint32_t I2C_CR1_RXIE = 1u << 2;
constexpr uint32_t I2C_CR1_ADDRIE = 1u << 3;
constexpr uint32_t I2C_CR1_NACKIE = 1u << 4;
constexpr uint32_t I2C_CR1_STOPIE = 1u << 5;
constexpr uint32_t I2C_CR1_TCIE = 1u << 6;
constexpr uint32_t I2C_CR1_ERRIE = 1u << 7;
constexpr uint32_t I2C_CR1_DNF_Pos = 8u;
constexpr uint32_t I2C_CR1_DNF_Msk = 0xFu << I2C_CR1_DNF_Pos;
// Inverted sense: 0 leaves the analog noise filter on, 1 switches it off.
constexpr uint32_t I2C_CR1_ANFOFF = 1u << 12;
constexpr uint32_t I2C_CR1_TXDMAEN = 1u << 14;
constexpr uint32_t I2C_CR1_RXDMAEN = 1u << 15;
constexpr uint32_t I2C_CR1_SBC = 1u << 16;
constexpr uint32_t I2C_CR1_NOSTRETCH = 1u << 17;
constexpr uint32_t I2C_CR1_WUPEN = 1u << 18;
constexpr uint32_t I2C_CR1_GCEN = 1u << 19;
constexpr uint32_t I2C_CR1_SMBHEN = 1u << 20;
constexpr uint32_t I2C_CR1_SMBDEN = 1u << 21;
constexpr uint32_t I2C_CR1_ALERTEN = 1u << 22;
constexpr uint32_t I2C_CR1_PECEN = 1u << 23;

// In 7-bit mode the address occupies bits 7:1 and bit 0 is ignored, so address 0x50 is written as
// 0xA0. The direction is not part of the address; it goes into RD_WRN.
constexpr uint32_t I2C_CR2_SADD_Pos = 0u;
constexpr uint32_t I2C_CR2_SADD_Msk = 0x3FFu << I2C_CR2_SADD_Pos;
constexpr uint32_t I2C_CR2_RD_WRN = 1u << 10;
constexpr uint32_t I2C_CR2_ADD10 = 1u << 11;
constexpr uint32_t I2C_CR2_HEAD10R = 1u << 12;
// Set by software and cleared by hardware once the start and address have been sent. Address,
// direction and byte count must not change while it is set, so they are written before it or in
// the same write.
constexpr uint32_t I2C_CR2_START = 1u << 13;
constexpr uint32_t I2C_CR2_STOP = 1u << 14;
constexpr uint32_t I2C_CR2_NACK = 1u << 15;
// Eight bits, so one load covers at most 255 bytes. A longer transfer sets RELOAD and writes the
// next count when TCR appears: 300 bytes go as 255 with RELOAD, then 45 without it.
constexpr uint32_t I2C_CR2_NBYTES_Pos = 16u;
constexpr uint32_t I2C_CR2_NBYTES_Msk = 0xFFu << I2C_CR2_NBYTES_Pos;
constexpr uint32_t I2C_CR2_RELOAD = 1u << 24;
// Sends the stop condition by itself after the last byte. Without it the transfer ends in TC, with
// SCL held low until software sets STOP or START. It has no effect while RELOAD is set.
constexpr uint32_t I2C_CR2_AUTOEND = 1u << 25;
constexpr uint32_t I2C_CR2_PECBYTE = 1u << 26;

constexpr uint32_t I2C_OAR1_OA1_Msk = 0x3FFu;
constexpr uint32_t I2C_OAR1_OA1MODE = 1u << 10;
constexpr uint32_t I2C_OAR1_OA1EN = 1u << 15;
constexpr uint32_t I2C_OAR2_OA2_Msk = 0x7Fu << 1;
constexpr uint32_t I2C_OAR2_OA2MSK_Pos = 8u;
constexpr uint32_t I2C_OAR2_OA2MSK_Msk = 7u << I2C_OAR2_OA2MSK_Pos;
constexpr uint32_t I2C_OAR2_OA2EN = 1u << 15;

// Periods are counted in prescaled ticks and stored minus one. With a 16 MHz kernel clock and
// PRESC = 1, a tick is 2 / 16 MHz = 125 ns, and SCLL = 9 holds SCL low for 10 ticks, or 1.25 us,
// before synchronisation delays.
constexpr uint32_t I2C_TIMINGR_SCLL_Pos = 0u;
constexpr uint32_t I2C_TIMINGR_SCLL_Msk = 0xFFu << I2C_TIMINGR_SCLL_Pos;
constexpr uint32_t I2C_TIMINGR_SCLH_Pos = 8u;
constexpr uint32_t I2C_TIMINGR_SCLH_Msk = 0xFFu << I2C_TIMINGR_SCLH_Pos;
// Unlike the other TIMINGR fields this one is not stored minus one: 0 means no added data hold
// delay.
constexpr uint32_t I2C_TIMINGR_SDADEL_Pos = 16u;
constexpr uint32_t I2C_TIMINGR_SDADEL_Msk = 0xFu << I2C_TIMINGR_SDADEL_Pos;
constexpr uint32_t I2C_TIMINGR_SCLDEL_Pos = 20u;
constexpr uint32_t I2C_TIMINGR_SCLDEL_Msk = 0xFu << I2C_TIMINGR_SCLDEL_Pos;
constexpr uint32_t I2C_TIMINGR_PRESC_Pos = 28u;
constexpr uint32_t I2C_TIMINGR_PRESC_Msk = 0xFu << I2C_TIMINGR_PRESC_Pos;

// SMBus time-outs (unused here).
constexpr uint32_t I2C_TIMEOUTR_TIMEOUTA_Msk = 0xFFFu;
constexpr uint32_t I2C_TIMEOUTR_TIDLE = 1u << 12;
constexpr uint32_t I2C_TIMEOUTR_TIMOUTEN = 1u << 15;
constexpr uint32_t I2C_TIMEOUTR_TIMEOUTB_Pos = 16u;
constexpr uint32_t I2C_TIMEOUTR_TIMEOUTB_Msk = 0xFFFu << I2C_TIMEOUTR_TIMEOUTB_Pos;
// The u suffix matters here: 1 << 31 on a signed int does not fit the type, whereas the unsigned
// shift gives 0x80000000.
constexpr uint32_t I2C_TIMEOUTR_TEXTEN = 1u << 31;

constexpr uint32_t I2C_ISR_TXE = 1u << 0;
// Asks for the next byte to send. It is not raised after a NACK, so a wait for it also has to look
// at NACKF and the error flags, or it runs until its time-out.
constexpr uint32_t I2C_ISR_TXIS = 1u << 1;
constexpr uint32_t I2C_ISR_RXNE = 1u << 2;
constexpr uint32_t I2C_ISR_ADDR = 1u << 3;
constexpr uint32_t I2C_ISR_NACKF = 1u << 4;
constexpr uint32_t I2C_ISR_STOPF = 1u << 5;
// Set when NBYTES bytes are done with RELOAD and AUTOEND both 0. With AUTOEND set the end shows as
// STOPF instead.
constexpr uint32_t I2C_ISR_TC = 1u << 6;
constexpr uint32_t I2C_ISR_TCR = 1u << 7;
constexpr uint32_t I2C_ISR_BERR = 1u << 8;
constexpr uint32_t I2C_ISR_ARLO = 1u << 9;
constexpr uint32_t I2C_ISR_OVR = 1u << 10;
constexpr uint32_t I2C_ISR_PECERR = 1u << 11;
constexpr uint32_t I2C_ISR_TIMEOUT = 1u << 12;
constexpr uint32_t I2C_ISR_ALERT = 1u << 13;
constexpr uint32_t I2C_ISR_BUSY = 1u << 15;
constexpr uint32_t I2C_ISR_DIR = 1u << 16;
constexpr uint32_t I2C_ISR_ADDCODE_Pos = 17u;
constexpr uint32_t I2C_ISR_ADDCODE_Msk = 0x7Fu << I2C_ISR_ADDCODE_Pos;
constexpr uint32_t I2C_ISR_RESET = I2C_ISR_TXE;

// ICR: write 1 to clear; each bit sits where its flag sits in ISR.
constexpr uint32_t I2C_ICR_ADDRCF = 1u << 3;
// Write just the bits to clear with a plain assignment; no read is needed since zeros leave the
// other flags alone. TXIS and RXNE have no bit here because accessing TXDR or RXDR clears them.
constexpr uint32_t I2C_ICR_NACKCF = 1u << 4;
constexpr uint32_t I2C_ICR_STOPCF = 1u << 5;
constexpr uint32_t I2C_ICR_BERRCF = 1u << 8;
constexpr uint32_t I2C_ICR_ARLOCF = 1u << 9;
constexpr uint32_t I2C_ICR_OVRCF = 1u << 10;
constexpr uint32_t I2C_ICR_PECCF = 1u << 11;
constexpr uint32_t I2C_ICR_TIMOUTCF = 1u << 12;
constexpr uint32_t I2C_ICR_ALERTCF = 1u << 13;

constexpr uint32_t I2C_RXDR_RXDATA_Msk = 0xFFu;
constexpr uint32_t I2C_TXDR_TXDATA_Msk = 0xFFu;

// ---------------------------------------------------------------- Cortex-M0+ core
struct SysTick_Type {
  __IO uint32_t CTRL;  // SYST_CSR
  __IO uint32_t LOAD;  // SYST_RVR
  // Writing any value sets the counter to 0 and clears COUNTFLAG; the written value itself is not
  // kept. Doing so after changing LOAD makes the first period start from the new value.
  __IO uint32_t VAL;   // SYST_CVR
  __I uint32_t CALIB;  // SYST_CALIB
};
constexpr uint32_t SysTick_CTRL_OFFSET = 0x0u;
constexpr uint32_t SysTick_LOAD_OFFSET = 0x4u;
constexpr uint32_t SysTick_VAL_OFFSET = 0x8u;
constexpr uint32_t SysTick_CALIB_OFFSET = 0xCu;
TAVREL_REGISTER_AT(SysTick_Type, CTRL, SysTick_CTRL_OFFSET);
TAVREL_REGISTER_AT(SysTick_Type, LOAD, SysTick_LOAD_OFFSET);
TAVREL_REGISTER_AT(SysTick_Type, VAL, SysTick_VAL_OFFSET);
TAVREL_REGISTER_AT(SysTick_Type, CALIB, SysTick_CALIB_OFFSET);
static_assert(sizeof(SysTick_Type) == SysTick_SIZE, "SysTick_Type fills its window");
constexpr uint32_t SysTick_CTRL_ENABLE = 1u << 0;
constexpr uint32_t SysTick_CTRL_TICKINT = 1u << 1;
constexpr uint32_t SysTick_CTRL_CLKSOURCE = 1u << 2;  // 1: processor clock
// Reading CTRL clears this flag, so a read-modify-write of CTRL, or a debugger looking at it, uses
// up the event.
constexpr uint32_t SysTick_CTRL_COUNTFLAG = 1u << 16;
// The counter runs from LOAD down to 0, so a period is LOAD + 1 clocks: 1 ms at 16 MHz needs
// 15999. With 24 bits the longest period at that clock is about 1.05 s.
constexpr uint32_t SysTick_LOAD_RELOAD_Msk = 0x00FFFFFFu;
constexpr uint32_t SysTick_CALIB_G031 = 1000u;

// Two priority bits: levels 0..3 live in bits 7:6 of each priority byte.
constexpr uint32_t NVIC_PRIO_BITS = 2u;
constexpr uint32_t NVIC_PRIO_LEVELS = 1u << NVIC_PRIO_BITS;
// The shift gives 0x3FC0 and the final mask cuts it back to one byte. Level 2 is stored as 2 << 6
// = 0x80; a lower number is more urgent.
constexpr uint32_t NVIC_PRIO_BYTE_Msk = (0xFFu << (8u - NVIC_PRIO_BITS)) & 0xFFu;  // 0xC0
// 32 interrupt lines, one bit each in ISER/ICER/ISPR/ICPR, one byte each in IPR.
constexpr uint32_t NVIC_IRQ_COUNT = 32u;
constexpr uint32_t NVIC_IPR_COUNT = NVIC_IRQ_COUNT / 4u;

constexpr uint32_t NVIC_ISER_OFFSET = 0x000u;
constexpr uint32_t NVIC_ICER_OFFSET = 0x080u;
constexpr uint32_t NVIC_ISPR_OFFSET = 0x100u;
constexpr uint32_t NVIC_ICPR_OFFSET = 0x180u;
constexpr uint32_t NVIC_IPR_OFFSET = 0x300u;
// In the enable and pending registers a written 1 acts and a 0 does nothing, so one line is
// changed by writing its bit alone. ORing into ICER would read back every enabled line and disable
// them all.
struct NVIC_Type {
  __IO uint32_t ISER[1];
  // (0x080 - 0x000) / 4 - 1 = 31 words. The next two gaps have the same size.
  uint32_t RESERVED0[(NVIC_ICER_OFFSET - NVIC_ISER_OFFSET) / 4u - 1u];
  __IO uint32_t ICER[1];
  uint32_t RESERVED1[(NVIC_ISPR_OFFSET - NVIC_ICER_OFFSET) / 4u - 1u];
  __IO uint32_t ISPR[1];
  uint32_t RESERVED2[(NVIC_ICPR_OFFSET - NVIC_ISPR_OFFSET) / 4u - 1u];
  __IO uint32_t ICPR[1];
  // (0x300 - 0x180) / 4 - 1 = 95 words, up to the priority registers.
  uint32_t RESERVED3[(NVIC_IPR_OFFSET - NVIC_ICPR_OFFSET) / 4u - 1u];
  __IO uint32_t IPR[NVIC_IPR_COUNT];  // word access only
};
TAVREL_REGISTER_AT(NVIC_Type, ISER, NVIC_ISER_OFFSET);
TAVREL_REGISTER_AT(NVIC_Type, ICER, NVIC_ICER_OFFSET);
TAVREL_REGISTER_AT(NVIC_Type, ISPR, NVIC_ISPR_OFFSET);
TAVREL_REGISTER_AT(NVIC_Type, ICPR, NVIC_ICPR_OFFSET);
TAVREL_REGISTER_AT(NVIC_Type, IPR, NVIC_IPR_OFFSET);

struct SCB_Type {
  __I uint32_t CPUID;
  __IO uint32_t ICSR;
  __IO uint32_t VTOR;
  __IO uint32_t AIRCR;
  __IO uint32_t SCR;
  __IO uint32_t CCR;
  // Takes the place at 0x18. Armv6-M has no SHPR1, so SHPR[0] means SHPR2 and the array index is
  // two less than the register number.
  uint32_t RESERVED0;
  __IO uint32_t SHPR[2];  // SHPR2 (SVCall), SHPR3 (PendSV, SysTick)
};
constexpr uint32_t SCB_CPUID_OFFSET = 0x00u;
constexpr uint32_t SCB_ICSR_OFFSET = 0x04u;
constexpr uint32_t SCB_VTOR_OFFSET = 0x08u;
constexpr uint32_t SCB_AIRCR_OFFSET = 0x0Cu;
constexpr uint32_t SCB_SCR_OFFSET = 0x10u;
constexpr uint32_t SCB_CCR_OFFSET = 0x14u;
constexpr uint32_t SCB_SHPR2_OFFSET = 0x1Cu;
constexpr uint32_t SCB_SHPR3_OFFSET = 0x20u;
// Has no struct member; it serves as the end mark for the size check below.
constexpr uint32_t SCB_SHCSR_OFFSET = 0x24u;  // debugger-only on this core
TAVREL_REGISTER_AT(SCB_Type, CPUID, SCB_CPUID_OFFSET);
TAVREL_REGISTER_AT(SCB_Type, ICSR, SCB_ICSR_OFFSET);
TAVREL_REGISTER_AT(SCB_Type, VTOR, SCB_VTOR_OFFSET);
TAVREL_REGISTER_AT(SCB_Type, AIRCR, SCB_AIRCR_OFFSET);
TAVREL_REGISTER_AT(SCB_Type, SCR, SCB_SCR_OFFSET);
TAVREL_REGISTER_AT(SCB_Type, CCR, SCB_CCR_OFFSET);
TAVREL_REGISTER_AT(SCB_Type, SHPR[0], SCB_SHPR2_OFFSET);
TAVREL_REGISTER_AT(SCB_Type, SHPR[1], SCB_SHPR3_OFFSET);
static_assert(sizeof(SCB_Type) == SCB_SHCSR_OFFSET, "SCB_Type ends before SHCSR");

// The G031's core: Arm, Armv6-M, part C60 (Cortex-M0+), revision r0p1.
constexpr uint32_t SCB_CPUID_CM0PLUS_R0P1 = 0x410CC601u;
constexpr uint32_t SCB_ICSR_VECTACTIVE_Msk = 0x3Fu;
constexpr uint32_t SCB_ICSR_PENDSTCLR = 1u << 25;
constexpr uint32_t SCB_ICSR_PENDSTSET = 1u << 26;
constexpr uint32_t SCB_ICSR_PENDSVCLR = 1u << 27;
constexpr uint32_t SCB_ICSR_PENDSVSET = 1u << 28;
constexpr uint32_t SCB_ICSR_NMIPENDSET = 1u << 31;
// The table of 48 four-byte vectors takes 192 bytes, so it fits within one 256-byte block.
constexpr uint32_t SCB_VTOR_TBLOFF_Msk = 0xFFFFFF00u;  // 256-byte aligned on this core
constexpr uint32_t SCB_AIRCR_VECTKEY_Msk = 0xFFFFu << 16;
// The core ignores a write to AIRCR whose upper half is not this key. A system reset is requested
// with 0x05FA0004.
constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;      // written to request
// Differs from the key to be written, so a read-modify-write has to clear the upper half first:
// ORing the two gives 0xFFFF and the write is ignored.
constexpr uint32_t SCB_AIRCR_VECTKEYSTAT = 0xFA05u << 16;  // read back
constexpr uint32_t SCB_AIRCR_VECTCLRACTIVE = 1u << 1;
// The reset does not come at once; code after the request may still run, so it is usually followed
// by an endless loop.
constexpr uint32_t SCB_AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t SCB_SCR_SLEEPONEXIT = 1u << 1;
constexpr uint32_t SCB_SCR_SLEEPDEEP = 1u << 2;
constexpr uint32_t SCB_SCR_SEVONPEND = 1u << 4;
// CCR is read-only on this core: unaligned accesses trap, 8-byte stack alignment.
constexpr uint32_t SCB_CCR_UNALIGN_TRP = 1u << 3;
constexpr uint32_t SCB_CCR_STKALIGN = 1u << 9;
// Start of the priority byte, of which only the top two bits count: level 3 for SysTick is 0xC0 <<
// 24 = 0xC0000000.
constexpr uint32_t SCB_SHPR3_SYSTICK_Pos = 24u;  // PRI_15
constexpr uint32_t SCB_SHPR3_PENDSV_Pos = 16u;   // PRI_14
constexpr uint32_t SCB_SHPR2_SVCALL_Pos = 24u;   // PRI_11

// Exception numbers and vector table slots.
constexpr uint32_t VECTOR_COUNT = 16u + NVIC_IRQ_COUNT;
// An exception number is also its index in the vector table: HardFault, number 3, has its handler
// address at byte offset 12. Slot 0 holds the initial stack pointer.
constexpr uint32_t EXC_NMI = 2u;
constexpr uint32_t EXC_HARDFAULT = 3u;
constexpr uint32_t EXC_SVCALL = 11u;
constexpr uint32_t EXC_PENDSV = 14u;
constexpr uint32_t EXC_SYSTICK = 15u;
// Interrupt lines the G031 leaves unused (their vector slots hold zero).
constexpr uint32_t G031_RESERVED_IRQ_MASK = (1u << 8) | (1u << 20) | (1u << 30) | (1u << 31);
constexpr bool irqIsReservedOnG031(uint32_t irq) {
  return irq < NVIC_IRQ_COUNT && ((G031_RESERVED_IRQ_MASK >> irq) & 1u) != 0u;
}
// A line number, not an exception number: it selects bit 24 in ISER, while its vector is slot 16 +
// 24 = 40, at byte offset 0xA0.
constexpr uint32_t I2C2_IRQn = 24u;

// ---------------------------------------------------------------- instances
// Where the register blocks are: stm32g031xx_instances.h, looked up on the
// include path, so that a build for another machine can put plain objects
// in their place with a header of that name ahead on its path.
#include <stm32g031xx_instances.h>

#undef TAVREL_REGISTER_AT

#endif  // STM32G031XX_H
