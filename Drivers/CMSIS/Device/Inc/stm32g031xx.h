// STM32G031 device registers: the peripherals this firmware touches, their
// base addresses and the bit fields it uses, named once. The firmware, the
// host platform and the emulator's peripheral models all take their
// addresses and bit positions from here.
#ifndef STM32G031XX_H
#define STM32G031XX_H

#include <cstdint>

#define __IO volatile
#define __I volatile const

// ---------------------------------------------------------------- memory map
constexpr uint32_t FLASH_BASE = 0x08000000u;  // main flash (aliased at 0 at boot)
constexpr uint32_t SRAM_BASE = 0x20000000u;
constexpr uint32_t SRAM_SIZE = 8u * 1024u;        // every G031 variant
constexpr uint32_t FLASH_SIZE_G031X4 = 16u * 1024u;
constexpr uint32_t FLASH_SIZE_G031X8 = 64u * 1024u;

constexpr uint32_t PWR_BASE = 0x40007000u;
constexpr uint32_t I2C1_BASE = 0x40005400u;
constexpr uint32_t I2C2_BASE = 0x40005800u;
constexpr uint32_t SYSCFG_BASE = 0x40010000u;
constexpr uint32_t RCC_BASE = 0x40021000u;
constexpr uint32_t EXTI_BASE = 0x40021800u;
constexpr uint32_t FLASH_R_BASE = 0x40022000u;
constexpr uint32_t GPIOA_BASE = 0x50000000u;
constexpr uint32_t GPIOB_BASE = 0x50000400u;
constexpr uint32_t GPIOC_BASE = 0x50000800u;
constexpr uint32_t GPIOD_BASE = 0x50000C00u;
constexpr uint32_t GPIOF_BASE = 0x50001400u;
constexpr uint32_t SCS_BASE = 0xE000E000u;
constexpr uint32_t SysTick_BASE = 0xE000E010u;
constexpr uint32_t NVIC_BASE = 0xE000E100u;
constexpr uint32_t SCB_BASE = 0xE000ED00u;

// ---------------------------------------------------------------- RCC
struct RCC_TypeDef {
  __IO uint32_t CR;        // 0x00
  __IO uint32_t ICSCR;     // 0x04
  __IO uint32_t CFGR;      // 0x08
  __IO uint32_t PLLCFGR;   // 0x0C
  uint32_t RESERVED0[5];   // 0x10-0x20
  __IO uint32_t IOPRSTR;   // 0x24
  __IO uint32_t AHBRSTR;   // 0x28
  __IO uint32_t APBRSTR1;  // 0x2C
  __IO uint32_t APBRSTR2;  // 0x30
  __IO uint32_t IOPENR;    // 0x34
  __IO uint32_t AHBENR;    // 0x38
  __IO uint32_t APBENR1;   // 0x3C
  __IO uint32_t APBENR2;   // 0x40
  uint32_t RESERVED1[4];   // 0x44-0x50
  __IO uint32_t CCIPR;     // 0x54
};
constexpr uint32_t RCC_CR_OFFSET = 0x00u;
constexpr uint32_t RCC_ICSCR_OFFSET = 0x04u;
constexpr uint32_t RCC_CFGR_OFFSET = 0x08u;
constexpr uint32_t RCC_IOPRSTR_OFFSET = 0x24u;
constexpr uint32_t RCC_APBRSTR1_OFFSET = 0x2Cu;
constexpr uint32_t RCC_APBRSTR2_OFFSET = 0x30u;
constexpr uint32_t RCC_IOPENR_OFFSET = 0x34u;
constexpr uint32_t RCC_APBENR1_OFFSET = 0x3Cu;
constexpr uint32_t RCC_APBENR2_OFFSET = 0x40u;
constexpr uint32_t RCC_CCIPR_OFFSET = 0x54u;

constexpr uint32_t RCC_CR_RESET = 0x00000500u;  // HSION | HSIRDY
constexpr uint32_t RCC_CR_HSION = 1u << 8;
constexpr uint32_t RCC_CR_HSIKERON = 1u << 9;
constexpr uint32_t RCC_CR_HSIRDY = 1u << 10;
constexpr uint32_t RCC_CR_HSIDIV_Pos = 11u;
constexpr uint32_t RCC_CR_HSIDIV_Msk = 7u << RCC_CR_HSIDIV_Pos;
constexpr uint32_t RCC_CR_HSEON = 1u << 16;
constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
constexpr uint32_t RCC_CR_HSEBYP = 1u << 18;
constexpr uint32_t RCC_CR_CSSON = 1u << 19;
constexpr uint32_t RCC_CR_PLLON = 1u << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;

constexpr uint32_t RCC_ICSCR_HSICAL_Pos = 0u;
constexpr uint32_t RCC_ICSCR_HSICAL_Msk = 0xFFu << RCC_ICSCR_HSICAL_Pos;
constexpr uint32_t RCC_ICSCR_HSITRIM_Pos = 8u;
constexpr uint32_t RCC_ICSCR_HSITRIM_Msk = 0x7Fu << RCC_ICSCR_HSITRIM_Pos;
constexpr uint32_t RCC_ICSCR_HSITRIM_RESET = 64u;

constexpr uint32_t RCC_CFGR_SW_Pos = 0u;
constexpr uint32_t RCC_CFGR_SW_Msk = 7u << RCC_CFGR_SW_Pos;
constexpr uint32_t RCC_CFGR_SWS_Pos = 3u;
constexpr uint32_t RCC_CFGR_SWS_Msk = 7u << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_HPRE_Pos = 8u;
constexpr uint32_t RCC_CFGR_HPRE_Msk = 0xFu << RCC_CFGR_HPRE_Pos;
constexpr uint32_t RCC_CFGR_PPRE_Pos = 12u;
constexpr uint32_t RCC_CFGR_PPRE_Msk = 7u << RCC_CFGR_PPRE_Pos;
constexpr uint32_t RCC_CFGR_SW_HSISYS = 0u;  // SW / SWS code of HSISYS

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

// ---------------------------------------------------------------- PWR
struct PWR_TypeDef {
  __IO uint32_t CR1;  // 0x00
  __IO uint32_t CR2;  // 0x04
  __IO uint32_t CR3;  // 0x08
  __IO uint32_t CR4;  // 0x0C
  __IO uint32_t SR1;  // 0x10
  __IO uint32_t SR2;  // 0x14
};
constexpr uint32_t PWR_CR1_OFFSET = 0x00u;
constexpr uint32_t PWR_SR2_OFFSET = 0x14u;
constexpr uint32_t PWR_CR1_RESET = 0x00000208u;  // VOS range 1, FPD_STOP
constexpr uint32_t PWR_CR1_VOS_Pos = 9u;
constexpr uint32_t PWR_CR1_VOS_Msk = 3u << PWR_CR1_VOS_Pos;
constexpr uint32_t PWR_CR1_VOS_RANGE1 = 1u << PWR_CR1_VOS_Pos;  // 0x200
constexpr uint32_t PWR_CR1_VOS_RANGE2 = 2u << PWR_CR1_VOS_Pos;  // 0x400
constexpr uint32_t PWR_SR2_VOSF = 1u << 10;  // set while the regulator changes range

// ---------------------------------------------------------------- FLASH
struct FLASH_TypeDef {
  __IO uint32_t ACR;  // 0x00
};
constexpr uint32_t FLASH_ACR_OFFSET = 0x00u;
constexpr uint32_t FLASH_ACR_RESET = 0x00040600u;  // ICEN, bit 10, DBG_SWEN
constexpr uint32_t FLASH_ACR_LATENCY_Pos = 0u;
constexpr uint32_t FLASH_ACR_LATENCY_Msk = 7u << FLASH_ACR_LATENCY_Pos;
constexpr uint32_t FLASH_ACR_PRFTEN = 1u << 8;
constexpr uint32_t FLASH_ACR_ICEN = 1u << 9;
constexpr uint32_t FLASH_ACR_ICRST = 1u << 11;
constexpr uint32_t FLASH_ACR_EMPTY = 1u << 16;
constexpr uint32_t FLASH_ACR_DBG_SWEN = 1u << 18;

// ---------------------------------------------------------------- GPIO
struct GPIO_TypeDef {
  __IO uint32_t MODER;    // 0x00
  __IO uint32_t OTYPER;   // 0x04
  __IO uint32_t OSPEEDR;  // 0x08
  __IO uint32_t PUPDR;    // 0x0C
  __IO uint32_t IDR;      // 0x10
  __IO uint32_t ODR;      // 0x14
  __IO uint32_t BSRR;     // 0x18
  __IO uint32_t LCKR;     // 0x1C
  __IO uint32_t AFR[2];   // 0x20 AFRL, 0x24 AFRH
  __IO uint32_t BRR;      // 0x28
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
constexpr uint32_t GPIO_SIZE = 0x400u;
// Two bits per pin in MODER, OSPEEDR and PUPDR; four per pin in AFRL/AFRH.
constexpr uint32_t GPIO_MODER_INPUT = 0u;
constexpr uint32_t GPIO_MODER_OUTPUT = 1u;
constexpr uint32_t GPIO_MODER_AF = 2u;
constexpr uint32_t GPIO_MODER_ANALOG = 3u;
constexpr uint32_t GPIO_PUPDR_NONE = 0u;
constexpr uint32_t GPIO_PUPDR_UP = 1u;
constexpr uint32_t GPIO_PUPDR_DOWN = 2u;
constexpr uint32_t GPIOA_MODER_RESET = 0xEBFFFFFFu;    // PA13/PA14 AF (SWD), rest analog
constexpr uint32_t GPIOA_OSPEEDR_RESET = 0x0C000000u;  // PA13 very high
constexpr uint32_t GPIOA_PUPDR_RESET = 0x24000000u;    // PA13 pull-up, PA14 pull-down
constexpr uint32_t GPIOX_MODER_RESET = 0xFFFFFFFFu;    // ports B, C, D, F: all analog
constexpr uint32_t GPIO_AF6_I2C2 = 6u;                 // PA11 = I2C2_SCL, PA12 = I2C2_SDA

// ---------------------------------------------------------------- I2C
struct I2C_TypeDef {
  __IO uint32_t CR1;       // 0x00
  __IO uint32_t CR2;       // 0x04
  __IO uint32_t OAR1;      // 0x08
  __IO uint32_t OAR2;      // 0x0C
  __IO uint32_t TIMINGR;   // 0x10
  __IO uint32_t TIMEOUTR;  // 0x14
  __IO uint32_t ISR;       // 0x18
  __IO uint32_t ICR;       // 0x1C
  __IO uint32_t PECR;      // 0x20
  __IO uint32_t RXDR;      // 0x24
  __IO uint32_t TXDR;      // 0x28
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
constexpr uint32_t I2C_SIZE = 0x400u;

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
constexpr uint32_t I2C_CR1_ANFOFF = 1u << 12;
constexpr uint32_t I2C_CR1_TXDMAEN = 1u << 14;
constexpr uint32_t I2C_CR1_RXDMAEN = 1u << 15;
constexpr uint32_t I2C_CR1_SBC = 1u << 16;
constexpr uint32_t I2C_CR1_NOSTRETCH = 1u << 17;
constexpr uint32_t I2C_CR1_WUPEN = 1u << 18;
constexpr uint32_t I2C_CR1_GCEN = 1u << 19;

constexpr uint32_t I2C_CR2_SADD_Pos = 0u;
constexpr uint32_t I2C_CR2_SADD_Msk = 0x3FFu << I2C_CR2_SADD_Pos;
constexpr uint32_t I2C_CR2_RD_WRN = 1u << 10;
constexpr uint32_t I2C_CR2_ADD10 = 1u << 11;
constexpr uint32_t I2C_CR2_HEAD10R = 1u << 12;
constexpr uint32_t I2C_CR2_START = 1u << 13;
constexpr uint32_t I2C_CR2_STOP = 1u << 14;
constexpr uint32_t I2C_CR2_NACK = 1u << 15;
constexpr uint32_t I2C_CR2_NBYTES_Pos = 16u;
constexpr uint32_t I2C_CR2_NBYTES_Msk = 0xFFu << I2C_CR2_NBYTES_Pos;
constexpr uint32_t I2C_CR2_RELOAD = 1u << 24;
constexpr uint32_t I2C_CR2_AUTOEND = 1u << 25;
constexpr uint32_t I2C_CR2_PECBYTE = 1u << 26;

constexpr uint32_t I2C_OAR1_OA1_Msk = 0x3FFu;
constexpr uint32_t I2C_OAR1_OA1MODE = 1u << 10;
constexpr uint32_t I2C_OAR1_OA1EN = 1u << 15;
constexpr uint32_t I2C_OAR2_OA2_Msk = 0x7Fu << 1;
constexpr uint32_t I2C_OAR2_OA2MSK_Pos = 8u;
constexpr uint32_t I2C_OAR2_OA2MSK_Msk = 7u << I2C_OAR2_OA2MSK_Pos;
constexpr uint32_t I2C_OAR2_OA2EN = 1u << 15;

constexpr uint32_t I2C_TIMINGR_SCLL_Pos = 0u;
constexpr uint32_t I2C_TIMINGR_SCLL_Msk = 0xFFu << I2C_TIMINGR_SCLL_Pos;
constexpr uint32_t I2C_TIMINGR_SCLH_Pos = 8u;
constexpr uint32_t I2C_TIMINGR_SCLH_Msk = 0xFFu << I2C_TIMINGR_SCLH_Pos;
constexpr uint32_t I2C_TIMINGR_SDADEL_Pos = 16u;
constexpr uint32_t I2C_TIMINGR_SDADEL_Msk = 0xFu << I2C_TIMINGR_SDADEL_Pos;
constexpr uint32_t I2C_TIMINGR_SCLDEL_Pos = 20u;
constexpr uint32_t I2C_TIMINGR_SCLDEL_Msk = 0xFu << I2C_TIMINGR_SCLDEL_Pos;
constexpr uint32_t I2C_TIMINGR_PRESC_Pos = 28u;
constexpr uint32_t I2C_TIMINGR_PRESC_Msk = 0xFu << I2C_TIMINGR_PRESC_Pos;

constexpr uint32_t I2C_ISR_RESET = 0x00000001u;  // TXE
constexpr uint32_t I2C_ISR_TXE = 1u << 0;
constexpr uint32_t I2C_ISR_TXIS = 1u << 1;
constexpr uint32_t I2C_ISR_RXNE = 1u << 2;
constexpr uint32_t I2C_ISR_ADDR = 1u << 3;
constexpr uint32_t I2C_ISR_NACKF = 1u << 4;
constexpr uint32_t I2C_ISR_STOPF = 1u << 5;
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

// ICR: write 1 to clear; each bit sits where its flag sits in ISR.
constexpr uint32_t I2C_ICR_ADDRCF = 1u << 3;
constexpr uint32_t I2C_ICR_NACKCF = 1u << 4;
constexpr uint32_t I2C_ICR_STOPCF = 1u << 5;
constexpr uint32_t I2C_ICR_BERRCF = 1u << 8;
constexpr uint32_t I2C_ICR_ARLOCF = 1u << 9;
constexpr uint32_t I2C_ICR_OVRCF = 1u << 10;
constexpr uint32_t I2C_ICR_PECCF = 1u << 11;
constexpr uint32_t I2C_ICR_TIMOUTCF = 1u << 12;
constexpr uint32_t I2C_ICR_ALERTCF = 1u << 13;

// ---------------------------------------------------------------- Cortex-M0+ core
struct SysTick_Type {
  __IO uint32_t CTRL;   // 0x00 SYST_CSR
  __IO uint32_t LOAD;   // 0x04 SYST_RVR
  __IO uint32_t VAL;    // 0x08 SYST_CVR
  __I uint32_t CALIB;   // 0x0C SYST_CALIB
};
constexpr uint32_t SysTick_CTRL_ENABLE = 1u << 0;
constexpr uint32_t SysTick_CTRL_TICKINT = 1u << 1;
constexpr uint32_t SysTick_CTRL_CLKSOURCE = 1u << 2;  // 1: processor clock
constexpr uint32_t SysTick_CTRL_COUNTFLAG = 1u << 16;
constexpr uint32_t SysTick_LOAD_RELOAD_Msk = 0x00FFFFFFu;
constexpr uint32_t SysTick_CALIB_G031 = 1000u;

struct NVIC_Type {
  __IO uint32_t ISER[1];      // 0xE000E100
  uint32_t RESERVED0[31];
  __IO uint32_t ICER[1];      // 0xE000E180
  uint32_t RESERVED1[31];
  __IO uint32_t ISPR[1];      // 0xE000E200
  uint32_t RESERVED2[31];
  __IO uint32_t ICPR[1];      // 0xE000E280
  uint32_t RESERVED3[95];
  __IO uint32_t IPR[8];       // 0xE000E400-0xE000E41C, word access only
};

struct SCB_Type {
  __I uint32_t CPUID;   // 0xE000ED00
  __IO uint32_t ICSR;   // 0xE000ED04
  __IO uint32_t VTOR;   // 0xE000ED08
  __IO uint32_t AIRCR;  // 0xE000ED0C
  __IO uint32_t SCR;    // 0xE000ED10
  __IO uint32_t CCR;    // 0xE000ED14
  uint32_t RESERVED0;   // 0xE000ED18
  __IO uint32_t SHPR[2];  // 0xE000ED1C SHPR2 (SVCall), 0xE000ED20 SHPR3 (PendSV, SysTick)
};
constexpr uint32_t SCB_ICSR_PENDSTCLR = 1u << 25;
constexpr uint32_t SCB_ICSR_PENDSTSET = 1u << 26;
constexpr uint32_t SCB_ICSR_PENDSVCLR = 1u << 27;
constexpr uint32_t SCB_ICSR_PENDSVSET = 1u << 28;
constexpr uint32_t SCB_ICSR_NMIPENDSET = 1u << 31;
constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
constexpr uint32_t SCB_AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t SCB_SHPR3_SYSTICK_Pos = 24u;  // PRI_15
constexpr uint32_t SCB_SHPR3_PENDSV_Pos = 16u;   // PRI_14
constexpr uint32_t SCB_SHPR2_SVCALL_Pos = 24u;   // PRI_11

// Two priority bits: levels 0..3 live in bits 7:6 of each priority byte.
constexpr uint32_t NVIC_PRIO_BITS = 2u;

// Exception numbers and vector table slots.
constexpr uint32_t VECTOR_COUNT = 16u + 32u;
constexpr uint32_t EXC_NMI = 2u;
constexpr uint32_t EXC_HARDFAULT = 3u;
constexpr uint32_t EXC_SVCALL = 11u;
constexpr uint32_t EXC_PENDSV = 14u;
constexpr uint32_t EXC_SYSTICK = 15u;
constexpr bool irqIsReservedOnG031(uint32_t irq) {
  return irq == 8u || irq == 20u || irq == 30u || irq == 31u;
}

// ---------------------------------------------------------------- instances
// On the chip the instances are the memory-mapped blocks. The host build
// (tests) supplies plain objects in their place so that the same board code
// runs there.
#if defined(TAVREL_HOST)
extern RCC_TypeDef tavrelHostRcc;
extern PWR_TypeDef tavrelHostPwr;
extern FLASH_TypeDef tavrelHostFlash;
extern GPIO_TypeDef tavrelHostGpioA;
extern GPIO_TypeDef tavrelHostGpioC;
extern I2C_TypeDef tavrelHostI2c1;
extern I2C_TypeDef tavrelHostI2c2;
extern SysTick_Type tavrelHostSysTick;
extern NVIC_Type tavrelHostNvic;
extern SCB_Type tavrelHostScb;
#define RCC (&tavrelHostRcc)
#define PWR (&tavrelHostPwr)
#define FLASH (&tavrelHostFlash)
#define GPIOA (&tavrelHostGpioA)
#define GPIOC (&tavrelHostGpioC)
#define I2C1 (&tavrelHostI2c1)
#define I2C2 (&tavrelHostI2c2)
#define SysTick (&tavrelHostSysTick)
#define NVIC (&tavrelHostNvic)
#define SCB (&tavrelHostScb)
#else
#define RCC (reinterpret_cast<RCC_TypeDef *>(RCC_BASE))
#define PWR (reinterpret_cast<PWR_TypeDef *>(PWR_BASE))
#define FLASH (reinterpret_cast<FLASH_TypeDef *>(FLASH_R_BASE))
#define GPIOA (reinterpret_cast<GPIO_TypeDef *>(GPIOA_BASE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef *>(GPIOC_BASE))
#define I2C1 (reinterpret_cast<I2C_TypeDef *>(I2C1_BASE))
#define I2C2 (reinterpret_cast<I2C_TypeDef *>(I2C2_BASE))
#define SysTick (reinterpret_cast<SysTick_Type *>(SysTick_BASE))
#define NVIC (reinterpret_cast<NVIC_Type *>(NVIC_BASE))
#define SCB (reinterpret_cast<SCB_Type *>(SCB_BASE))
#endif

#endif  // STM32G031XX_H
