// What the peripheral models add to the device header (stm32g031xx.h): the
// writable bits of each register, derived from the header's fields, and the
// few choices the models make where the chip leaves a value open. Every
// register fact itself is named in the device header.
#ifndef TAVREL_EMU_DEVICE_EXTRA_H
#define TAVREL_EMU_DEVICE_EXTRA_H

#include <cstdint>

#include "stm32g031xx.h"

namespace tavrel::emu::extra {

// Memory map: main flash is also seen at address 0 (the boot alias with
// SYSCFG_CFGR1.MEM_MODE = 00, booting from main flash).
constexpr uint32_t kFlashAliasBase = 0x00000000u;
// Main flash erases in pages of 2 KiB.
constexpr uint32_t kFlashPageSize = 2048u;

// ---------------------------------------------------------------- RCC
constexpr uint32_t kRccIoprstrMask = RCC_IOPRSTR_GPIOARST | RCC_IOPRSTR_GPIOBRST |
                                     RCC_IOPRSTR_GPIOCRST | RCC_IOPRSTR_GPIODRST |
                                     RCC_IOPRSTR_GPIOFRST;
constexpr uint32_t kRccIopenrMask = RCC_IOPENR_GPIOAEN | RCC_IOPENR_GPIOBEN | RCC_IOPENR_GPIOCEN |
                                    RCC_IOPENR_GPIODEN | RCC_IOPENR_GPIOFEN;
// APBENR1/2 and APBRSTR1/2 are stored as written (the enables of
// peripherals this board does not model stay readable).
constexpr uint32_t kRccApbr1Mask = 0xFFFFFFFFu;
constexpr uint32_t kRccApbr2Mask = 0xFFFFFFFFu;
// HSICAL of the emulated part: any factory value would do.
constexpr uint32_t kRccHsiCalFactory = 0x40u;

// ---------------------------------------------------------------- PWR
constexpr uint32_t kPwrCr1WritableMsk = PWR_CR1_LPMS_Msk | PWR_CR1_FPD_STOP | PWR_CR1_FPD_LPRUN |
                                        PWR_CR1_FPD_LPSLP | PWR_CR1_DBP | PWR_CR1_VOS_Msk |
                                        PWR_CR1_LPR;

// ---------------------------------------------------------------- GPIO
constexpr uint32_t kGpioLckrMsk = GPIO_LCKR_LCK_Msk | GPIO_LCKR_LCKK;

// ---------------------------------------------------------------- I2C
constexpr uint32_t kI2cCr1WritableMsk =
    I2C_CR1_PE | I2C_CR1_TXIE | I2C_CR1_RXIE | I2C_CR1_ADDRIE | I2C_CR1_NACKIE | I2C_CR1_STOPIE |
    I2C_CR1_TCIE | I2C_CR1_ERRIE | I2C_CR1_DNF_Msk | I2C_CR1_ANFOFF | I2C_CR1_TXDMAEN |
    I2C_CR1_RXDMAEN | I2C_CR1_SBC | I2C_CR1_NOSTRETCH | I2C_CR1_WUPEN | I2C_CR1_GCEN |
    I2C_CR1_SMBHEN | I2C_CR1_SMBDEN | I2C_CR1_ALERTEN | I2C_CR1_PECEN;
constexpr uint32_t kI2cCr2WritableMsk = I2C_CR2_SADD_Msk | I2C_CR2_RD_WRN | I2C_CR2_ADD10 |
                                        I2C_CR2_HEAD10R | I2C_CR2_START | I2C_CR2_STOP |
                                        I2C_CR2_NACK | I2C_CR2_NBYTES_Msk | I2C_CR2_RELOAD |
                                        I2C_CR2_AUTOEND | I2C_CR2_PECBYTE;
constexpr uint32_t kI2cOar1WritableMsk = I2C_OAR1_OA1_Msk | I2C_OAR1_OA1MODE | I2C_OAR1_OA1EN;
constexpr uint32_t kI2cOar2WritableMsk = I2C_OAR2_OA2_Msk | I2C_OAR2_OA2MSK_Msk | I2C_OAR2_OA2EN;
constexpr uint32_t kI2cTimingrWritableMsk = I2C_TIMINGR_PRESC_Msk | I2C_TIMINGR_SCLDEL_Msk |
                                            I2C_TIMINGR_SDADEL_Msk | I2C_TIMINGR_SCLH_Msk |
                                            I2C_TIMINGR_SCLL_Msk;
constexpr uint32_t kI2cTimeoutrWritableMsk = I2C_TIMEOUTR_TIMEOUTA_Msk | I2C_TIMEOUTR_TIDLE |
                                             I2C_TIMEOUTR_TIMOUTEN | I2C_TIMEOUTR_TIMEOUTB_Msk |
                                             I2C_TIMEOUTR_TEXTEN;

// ---------------------------------------------------------------- SysTick
constexpr uint32_t kSysTickCtrlWritableMsk =
    SysTick_CTRL_ENABLE | SysTick_CTRL_TICKINT | SysTick_CTRL_CLKSOURCE;
// The external reference as HCLK/8, as on the sibling parts; not confirmed
// for the G031 (the firmware uses the processor clock).
constexpr uint32_t kSysTickRefDivider = 8u;

// ---------------------------------------------------------------- SCB and NVIC
constexpr uint32_t kScbScrWritableMsk = SCB_SCR_SLEEPONEXIT | SCB_SCR_SLEEPDEEP | SCB_SCR_SEVONPEND;
constexpr uint32_t kScbCcrValue = SCB_CCR_STKALIGN | SCB_CCR_UNALIGN_TRP;  // read-only
constexpr uint32_t kScbShpr2WritableMsk = NVIC_PRIO_BYTE_Msk << SCB_SHPR2_SVCALL_Pos;
constexpr uint32_t kScbShpr3WritableMsk =
    (NVIC_PRIO_BYTE_Msk << SCB_SHPR3_SYSTICK_Pos) | (NVIC_PRIO_BYTE_Msk << SCB_SHPR3_PENDSV_Pos);
constexpr uint32_t kNvicIprWritableMsk = NVIC_PRIO_BYTE_Msk * 0x01010101u;  // every byte

}  // namespace tavrel::emu::extra

#endif  // TAVREL_EMU_DEVICE_EXTRA_H
