// Host implementation of the platform layer (stm32g0xx_hal.h) for tests.
#include "host_platform.h"

#include <memory>

#include "main.h"
#include "si5351.h"

// ---------------------------------------------------------------- register objects
RCC_TypeDef tavrelHostRcc;
PWR_TypeDef tavrelHostPwr;
FLASH_TypeDef tavrelHostFlash;
GPIO_TypeDef tavrelHostGpioA;
GPIO_TypeDef tavrelHostGpioC;
I2C_TypeDef tavrelHostI2c1;
I2C_TypeDef tavrelHostI2c2;
// Read-only words hold fixed values: SysTick calibration, and the CPUID of
// a Cortex-M0+ r0p1.
SysTick_Type tavrelHostSysTick{0u, 0u, 0u, SysTick_CALIB_G031};
NVIC_Type tavrelHostNvic;
SCB_Type tavrelHostScb{SCB_CPUID_CM0PLUS_R0P1, 0u, 0u, 0u, 0u, 0u, 0u, {0u, 0u}};

// ---------------------------------------------------------------- platform globals
constexpr uint32_t HSI_HZ = HSI16_HZ;
constexpr uint32_t TICK_PRIO_INVALID = TICK_PRIO_UNSET;

uint32_t SystemCoreClock = HSI_HZ;
volatile uint32_t uwTick;
uint32_t uwTickPrio = TICK_PRIO_INVALID;
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

namespace tavrel::host {
namespace {

constexpr uint64_t NS_PER_MS = 1000000u;
constexpr uint32_t BUTTON_PIN_INDEX = 14u;

struct Interval {
  uint64_t fromNs;
  uint64_t untilNs;
};

struct State {
  uint64_t nowNs = 0;
  bool irqEnabled = true;
  bool buttonLevel = false;
  std::vector<Interval> held;
  bool probesStalled = false;
  bool transfersStalled = false;
  std::vector<Event> calls;
  std::unique_ptr<sim::I2cBus> bus;
  std::unique_ptr<sim::Si5351Model> chip;
};

State &state() {
  static State s;
  return s;
}

void record(Call call, HAL_StatusTypeDef status, const void *object = nullptr, uint32_t arg = 0,
            uint32_t value = 0, uint32_t size = 0, uint16_t device = 0, uint32_t timeout = 0,
            uint64_t timeNs = UINT64_MAX) {
  Event e{};
  e.timeNs = timeNs == UINT64_MAX ? state().nowNs : timeNs;
  e.call = call;
  e.status = status;
  e.object = object;
  e.arg = arg;
  e.value = value;
  e.size = size;
  e.device = device;
  e.timeout = timeout;
  state().calls.push_back(e);
}

template <typename T>
void clearRegs(T &regs, uint32_t words) {
  // The register structs are all-uint32_t and volatile: clear word by word.
  auto *p = reinterpret_cast<volatile uint32_t *>(&regs);
  for (uint32_t i = 0; i < words; ++i) {
    p[i] = 0u;
  }
}

void resetRegisters() {
  clearRegs(tavrelHostRcc, sizeof(RCC_TypeDef) / 4u);
  clearRegs(tavrelHostPwr, sizeof(PWR_TypeDef) / 4u);
  clearRegs(tavrelHostFlash, sizeof(FLASH_TypeDef) / 4u);
  clearRegs(tavrelHostGpioA, sizeof(GPIO_TypeDef) / 4u);
  clearRegs(tavrelHostGpioC, sizeof(GPIO_TypeDef) / 4u);
  clearRegs(tavrelHostI2c1, sizeof(I2C_TypeDef) / 4u);
  clearRegs(tavrelHostI2c2, sizeof(I2C_TypeDef) / 4u);
  tavrelHostSysTick.CTRL = 0u;
  tavrelHostSysTick.LOAD = 0u;
  tavrelHostSysTick.VAL = 0u;
  clearRegs(tavrelHostNvic, sizeof(NVIC_Type) / 4u);
  tavrelHostScb.ICSR = 0u;
  tavrelHostScb.VTOR = 0u;
  tavrelHostScb.AIRCR = 0u;
  tavrelHostScb.SCR = 0u;
  tavrelHostScb.CCR = 0u;
  tavrelHostScb.SHPR[0] = 0u;
  tavrelHostScb.SHPR[1] = 0u;
  tavrelHostRcc.CR = RCC_CR_RESET;
  tavrelHostRcc.ICSCR = RCC_ICSCR_HSITRIM_RESET << RCC_ICSCR_HSITRIM_Pos;
  tavrelHostPwr.CR1 = PWR_CR1_RESET;
  tavrelHostFlash.ACR = FLASH_ACR_RESET;
  tavrelHostGpioA.MODER = GPIOA_MODER_RESET;
  tavrelHostGpioA.OSPEEDR = GPIOA_OSPEEDR_RESET;
  tavrelHostGpioA.PUPDR = GPIOA_PUPDR_RESET;
  tavrelHostGpioC.MODER = GPIOX_MODER_RESET;
  tavrelHostI2c1.ISR = I2C_ISR_RESET;
  tavrelHostI2c2.ISR = I2C_ISR_RESET;
}

// Virtual time moves on by whole bus bit times during transfers.
void busTime(uint64_t ns) { advanceNs(ns); }

bool i2cStart(uint8_t address7, bool read) {
  busTime(I2C_BIT_NS + I2C_BYTE_NS);  // START and the address byte
  return state().bus->start(address7, read);
}
bool i2cWrite(uint8_t byte) {
  busTime(I2C_BYTE_NS);
  return state().bus->write(byte);
}
uint8_t i2cRead(bool ack) {
  busTime(I2C_BYTE_NS);
  return state().bus->read(ack);
}
void i2cStop() {
  busTime(I2C_BIT_NS);
  state().bus->stop();
}

bool handleReady(const I2C_HandleTypeDef *hi2c) {
  return hi2c != nullptr && hi2c->State == HAL_I2C_STATE_READY;
}

// A transfer on a stalled bus: the HAL gives up after its time-out.
HAL_StatusTypeDef stallUntilTimeout(I2C_HandleTypeDef *hi2c, uint32_t timeout) {
  const uint32_t start = uwTick;
  while (uwTick - start <= timeout) {
    advanceNs(NS_PER_MS);
  }
  hi2c->ErrorCode = HAL_I2C_ERROR_TIMEOUT;
  return HAL_TIMEOUT;
}

// The checks before a Mem_Write or Mem_Read touches the bus: HAL_OK when the
// transfer may go ahead, else its outcome (busy handle, no data, stalled bus).
HAL_StatusTypeDef memTransferRefused(I2C_HandleTypeDef *hi2c, const uint8_t *data, uint16_t size,
                                     uint32_t timeout) {
  if (!handleReady(hi2c)) {
    return HAL_BUSY;
  }
  if (data == nullptr || size == 0u) {
    hi2c->ErrorCode = HAL_I2C_ERROR_INVALID_PARAM;
    return HAL_ERROR;
  }
  if (state().transfersStalled) {
    return stallUntilTimeout(hi2c, timeout);
  }
  return HAL_OK;
}

// Register-address phase shared by Mem_Write and Mem_Read.
bool sendMemAddress(uint8_t address7, uint16_t memAddress, uint16_t memAddSize) {
  if (!i2cStart(address7, false)) {
    return false;
  }
  if (memAddSize == I2C_MEMADD_SIZE_16BIT && !i2cWrite(static_cast<uint8_t>(memAddress >> 8))) {
    return false;
  }
  return i2cWrite(static_cast<uint8_t>(memAddress));
}

HAL_StatusTypeDef nack(I2C_HandleTypeDef *hi2c) {
  i2cStop();
  hi2c->ErrorCode = HAL_I2C_ERROR_AF;
  hi2c->State = HAL_I2C_STATE_READY;
  return HAL_ERROR;
}

}  // namespace

void reset() {
  State &s = state();
  s.nowNs = 0;
  s.irqEnabled = true;
  s.buttonLevel = false;
  s.held.clear();
  s.probesStalled = false;
  s.transfersStalled = false;
  s.calls.clear();
  s.bus = std::make_unique<sim::I2cBus>();
  s.chip = std::make_unique<sim::Si5351Model>();
  s.chip->setTimeSource([] { return state().nowNs; });
  s.bus->attach(*s.chip);
  resetRegisters();
  SystemCoreClock = HSI_HZ;
  uwTick = 0u;
  uwTickPrio = TICK_PRIO_INVALID;
  uwTickFreq = HAL_TICK_FREQ_DEFAULT;
  frequenza = 0u;
  hi2c2 = I2C_HandleTypeDef{};
  si5351_testReset();
}

uint64_t nowNs() { return state().nowNs; }
uint32_t nowMs() { return static_cast<uint32_t>(state().nowNs / NS_PER_MS); }

void advanceNs(uint64_t ns) {
  State &s = state();
  const uint64_t before = s.nowNs / NS_PER_MS;
  s.nowNs += ns;
  const uint64_t after = s.nowNs / NS_PER_MS;
  // One SysTick per millisecond boundary crossed, while interrupts are on.
  if (s.irqEnabled) {
    for (uint64_t t = before; t < after; ++t) {
      HAL_IncTick();
    }
  }
}

sim::I2cBus &bus() { return *state().bus; }
sim::Si5351Model &chip() { return *state().chip; }

void setButton(bool pressed) { state().buttonLevel = pressed; }
void holdButton(uint64_t fromMs, uint64_t untilMs) {
  state().held.push_back(Interval{fromMs * NS_PER_MS, untilMs * NS_PER_MS});
}
bool buttonPressed() {
  const State &s = state();
  if (s.buttonLevel) {
    return true;
  }
  for (const Interval &i : s.held) {
    if (s.nowNs >= i.fromNs && s.nowNs < i.untilNs) {
      return true;
    }
  }
  return false;
}

void setI2cStalled(bool probes, bool transfers) {
  state().probesStalled = probes;
  state().transfersStalled = transfers;
}
bool interruptsEnabled() { return state().irqEnabled; }
const std::vector<Event> &calls() { return state().calls; }
void clearCalls() { state().calls.clear(); }
std::vector<Event> callsOf(Call call) {
  std::vector<Event> out;
  for (const Event &e : state().calls) {
    if (e.call == call) {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace tavrel::host

using tavrel::host::Call;
using tavrel::host::record;

extern "C" {

void tavrelHostDisableIrq(void) { tavrel::host::state().irqEnabled = false; }
void tavrelHostEnableIrq(void) { tavrel::host::state().irqEnabled = true; }

void SystemInit(void) {}

// ---------------------------------------------------------------- init and tick

HAL_StatusTypeDef HAL_Init(void) {
  record(Call::HalInit, HAL_OK);
  FLASH->ACR |= FLASH_ACR_PRFTEN;
  if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) {
    return HAL_ERROR;
  }
  HAL_MspInit();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  HAL_StatusTypeDef status = HAL_ERROR;
  if (uwTickFreq != 0u && TickPriority < TICK_PRIO_INVALID) {
    const uint32_t load = SystemCoreClock / (1000u / static_cast<uint32_t>(uwTickFreq)) - 1u;
    if (load <= SysTick_LOAD_RELOAD_Msk) {
      SysTick->LOAD = load;
      SysTick->VAL = 0u;
      SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
      const uint32_t shift = SCB_SHPR3_SYSTICK_Pos + 8u - NVIC_PRIO_BITS;
      SCB->SHPR[1] = (SCB->SHPR[1] & ~(0xFFu << SCB_SHPR3_SYSTICK_Pos)) | (TickPriority << shift);
      uwTickPrio = TickPriority;
      status = HAL_OK;
    }
  }
  record(Call::InitTick, status, nullptr, TickPriority);
  return status;
}

void HAL_IncTick(void) { uwTick = uwTick + static_cast<uint32_t>(uwTickFreq); }

uint32_t HAL_GetTick(void) { return uwTick; }

// Waits for Delay + 1 tick increments, as the chip does: more than Delay ms,
// at most Delay + 1. Virtual time jumps to the last of those increments.
void HAL_Delay(uint32_t Delay) {
  record(Call::Delay, HAL_OK, nullptr, Delay);
  uint64_t wait = Delay;
  if (wait < HAL_MAX_DELAY) {
    wait += static_cast<uint32_t>(uwTickFreq);
  }
  const uint64_t ms = tavrel::host::nowNs() / 1000000u;
  const uint64_t target = (ms + wait) * 1000000u;
  tavrel::host::advanceNs(target - tavrel::host::nowNs());
}

// ---------------------------------------------------------------- GPIO

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
  record(Call::GpioInit, HAL_OK, GPIOx, GPIO_Init != nullptr ? GPIO_Init->Pin : 0u);
  if (GPIOx == nullptr || GPIO_Init == nullptr) {
    return;
  }
  for (uint32_t pin = 0; pin < 16u; ++pin) {
    if ((GPIO_Init->Pin & (1u << pin)) == 0u) {
      continue;
    }
    const uint32_t mode = GPIO_Init->Mode & GPIO_MODE_TYPE_Msk;
    if (mode == GPIO_MODE_AF_PP) {
      volatile uint32_t &afr = GPIOx->AFR[pin / 8u];
      const uint32_t shift = (pin % 8u) * 4u;
      afr = (afr & ~(0xFu << shift)) | ((GPIO_Init->Alternate & 0xFu) << shift);
    }
    if (mode == GPIO_MODE_OUTPUT_PP || mode == GPIO_MODE_AF_PP) {
      GPIOx->OSPEEDR = (GPIOx->OSPEEDR & ~(3u << (pin * 2u))) | ((GPIO_Init->Speed & 3u) << (pin * 2u));
      const uint32_t od = (GPIO_Init->Mode & GPIO_MODE_OD_Flag) != 0u ? 1u : 0u;
      GPIOx->OTYPER = (GPIOx->OTYPER & ~(1u << pin)) | (od << pin);
    }
    GPIOx->PUPDR = (GPIOx->PUPDR & ~(3u << (pin * 2u))) | ((GPIO_Init->Pull & 3u) << (pin * 2u));
    GPIOx->MODER = (GPIOx->MODER & ~(3u << (pin * 2u))) | (mode << (pin * 2u));
  }
}

// PC14 follows the test's button; a pin left in analog mode reads 0.
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  if (GPIOx == GPIOC) {
    constexpr uint32_t bit = 1u << tavrel::host::BUTTON_PIN_INDEX;
    const bool analog =
        ((GPIOC->MODER >> (tavrel::host::BUTTON_PIN_INDEX * 2u)) & 3u) == GPIO_MODER_ANALOG;
    const bool high = !analog && tavrel::host::buttonPressed();
    GPIOC->IDR = high ? (GPIOC->IDR | bit) : (GPIOC->IDR & ~bit);
  }
  const GPIO_PinState st = (GPIOx->IDR & GPIO_Pin) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET;
  record(Call::ReadPin, HAL_OK, GPIOx, GPIO_Pin, st);
  return st;
}

// ---------------------------------------------------------------- I2C

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c) {
  if (hi2c == nullptr) {
    record(Call::I2cInit, HAL_ERROR);
    return HAL_ERROR;
  }
  if (hi2c->State == HAL_I2C_STATE_RESET) {
    hi2c->Lock = HAL_UNLOCKED;
    HAL_I2C_MspInit(hi2c);
  }
  hi2c->State = HAL_I2C_STATE_BUSY;
  I2C_TypeDef *i2c = hi2c->Instance;
  if (i2c != nullptr) {
    i2c->CR1 &= ~I2C_CR1_PE;
    i2c->TIMINGR = hi2c->Init.Timing;
    i2c->OAR1 = 0u;
    if (hi2c->Init.OwnAddress1 != 0u) {
      i2c->OAR1 = I2C_OAR1_OA1EN | (hi2c->Init.OwnAddress1 & I2C_OAR1_OA1_Msk);
    }
    i2c->CR2 |= I2C_CR2_AUTOEND | I2C_CR2_NACK;
    i2c->OAR2 = 0u;
    i2c->CR1 = (i2c->CR1 & ~(I2C_CR1_GCEN | I2C_CR1_NOSTRETCH)) | hi2c->Init.GeneralCallMode |
               hi2c->Init.NoStretchMode;
    i2c->CR1 |= I2C_CR1_PE;
  }
  hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
  hi2c->State = HAL_I2C_STATE_READY;
  record(Call::I2cInit, HAL_OK, hi2c, hi2c->Init.Timing);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef *hi2c, uint32_t AnalogFilter) {
  HAL_StatusTypeDef st = HAL_BUSY;
  if (tavrel::host::handleReady(hi2c) && hi2c->Instance != nullptr) {
    I2C_TypeDef *i2c = hi2c->Instance;
    i2c->CR1 &= ~I2C_CR1_PE;
    i2c->CR1 = (i2c->CR1 & ~I2C_CR1_ANFOFF) | (AnalogFilter & I2C_CR1_ANFOFF);
    i2c->CR1 |= I2C_CR1_PE;
    st = HAL_OK;
  }
  record(Call::I2cAnalogFilter, st, hi2c, AnalogFilter);
  return st;
}

HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef *hi2c, uint32_t DigitalFilter) {
  HAL_StatusTypeDef st = HAL_BUSY;
  if (tavrel::host::handleReady(hi2c) && hi2c->Instance != nullptr) {
    I2C_TypeDef *i2c = hi2c->Instance;
    i2c->CR1 &= ~I2C_CR1_PE;
    i2c->CR1 = (i2c->CR1 & ~I2C_CR1_DNF_Msk) | ((DigitalFilter << I2C_CR1_DNF_Pos) & I2C_CR1_DNF_Msk);
    i2c->CR1 |= I2C_CR1_PE;
    st = HAL_OK;
  }
  record(Call::I2cDigitalFilter, st, hi2c, DigitalFilter);
  return st;
}

// Each trial is an address-only transaction: START, address (write), STOP.
HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                        uint32_t Trials, uint32_t Timeout) {
  const uint64_t t0 = tavrel::host::nowNs();
  HAL_StatusTypeDef st = HAL_ERROR;
  if (!tavrel::host::handleReady(hi2c)) {
    st = HAL_BUSY;
  } else if (tavrel::host::state().probesStalled) {
    st = tavrel::host::stallUntilTimeout(hi2c, Timeout);
  } else {
    const uint8_t address7 = static_cast<uint8_t>(DevAddress >> 1);
    for (uint32_t trial = 0; trial < Trials; ++trial) {
      const bool ack = tavrel::host::i2cStart(address7, false);
      tavrel::host::i2cStop();
      if (ack) {
        st = HAL_OK;
        break;
      }
    }
    hi2c->ErrorCode = st == HAL_OK ? HAL_I2C_ERROR_NONE : HAL_I2C_ERROR_AF;
  }
  record(Call::I2cIsDeviceReady, st, hi2c, Trials, 0u, 0u, DevAddress, Timeout, t0);
  return st;
}

HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                    uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                    uint16_t Size, uint32_t Timeout) {
  const uint64_t t0 = tavrel::host::nowNs();
  HAL_StatusTypeDef st = tavrel::host::memTransferRefused(hi2c, pData, Size, Timeout);
  if (st == HAL_OK) {
    hi2c->State = HAL_I2C_STATE_BUSY_TX;
    const uint8_t address7 = static_cast<uint8_t>(DevAddress >> 1);
    if (!tavrel::host::sendMemAddress(address7, MemAddress, MemAddSize)) {
      st = tavrel::host::nack(hi2c);
    } else {
      for (uint16_t i = 0; i < Size && st == HAL_OK; ++i) {
        if (!tavrel::host::i2cWrite(pData[i])) {
          st = tavrel::host::nack(hi2c);
        }
      }
      if (st == HAL_OK) {
        tavrel::host::i2cStop();
        hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
        hi2c->State = HAL_I2C_STATE_READY;
      }
    }
  }
  record(Call::I2cMemWrite, st, hi2c, MemAddress, pData != nullptr && Size > 0u ? pData[0] : 0u,
         Size, DevAddress, Timeout, t0);
  return st;
}

HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                   uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                   uint16_t Size, uint32_t Timeout) {
  const uint64_t t0 = tavrel::host::nowNs();
  HAL_StatusTypeDef st = tavrel::host::memTransferRefused(hi2c, pData, Size, Timeout);
  if (st == HAL_OK) {
    hi2c->State = HAL_I2C_STATE_BUSY_RX;
    const uint8_t address7 = static_cast<uint8_t>(DevAddress >> 1);
    if (!tavrel::host::sendMemAddress(address7, MemAddress, MemAddSize) ||
        !tavrel::host::i2cStart(address7, true)) {  // repeated START, read
      st = tavrel::host::nack(hi2c);
    } else {
      for (uint16_t i = 0; i < Size; ++i) {
        pData[i] = tavrel::host::i2cRead(i + 1u < Size);
      }
      tavrel::host::i2cStop();
      hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
      hi2c->State = HAL_I2C_STATE_READY;
    }
  }
  record(Call::I2cMemRead, st, hi2c, MemAddress,
         st == HAL_OK && pData != nullptr ? pData[0] : 0u, Size, DevAddress, Timeout, t0);
  return st;
}

// ---------------------------------------------------------------- power and clocks

HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling) {
  HAL_StatusTypeDef st = HAL_ERROR;
  if (VoltageScaling == PWR_REGULATOR_VOLTAGE_SCALE1 ||
      VoltageScaling == PWR_REGULATOR_VOLTAGE_SCALE2) {
    PWR->CR1 = (PWR->CR1 & ~PWR_CR1_VOS_Msk) | VoltageScaling;
    st = HAL_OK;
  }
  record(Call::PwrVoltageScaling, st, nullptr, VoltageScaling);
  return st;
}

// The HSI cases the board uses; anything else is refused, not guessed.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  HAL_StatusTypeDef st = HAL_ERROR;
  if (RCC_OscInitStruct != nullptr &&
      (RCC_OscInitStruct->OscillatorType & ~RCC_OSCILLATORTYPE_HSI) == 0u &&
      (RCC_OscInitStruct->PLL.PLLState == RCC_PLL_NONE ||
       RCC_OscInitStruct->PLL.PLLState == RCC_PLL_OFF)) {
    st = HAL_OK;
    if ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0u) {
      if (RCC_OscInitStruct->HSIState != RCC_HSI_ON) {
        st = HAL_ERROR;  // the HSI is the system clock: it stays on
      } else {
        RCC->CR = (RCC->CR & ~RCC_CR_HSIDIV_Msk) |
                  ((RCC_OscInitStruct->HSIDiv << RCC_CR_HSIDIV_Pos) & RCC_CR_HSIDIV_Msk) |
                  RCC_CR_HSION | RCC_CR_HSIRDY;
        RCC->ICSCR = (RCC->ICSCR & ~RCC_ICSCR_HSITRIM_Msk) |
                     ((RCC_OscInitStruct->HSICalibrationValue << RCC_ICSCR_HSITRIM_Pos) &
                      RCC_ICSCR_HSITRIM_Msk);
        SystemCoreClock = HSI_HZ >> ((RCC->CR & RCC_CR_HSIDIV_Msk) >> RCC_CR_HSIDIV_Pos);
        (void)HAL_InitTick(uwTickPrio);
      }
    }
  }
  record(Call::RccOscConfig, st);
  return st;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
  HAL_StatusTypeDef st = HAL_ERROR;
  if (RCC_ClkInitStruct != nullptr && RCC_ClkInitStruct->SYSCLKSource == RCC_SYSCLKSOURCE_HSI) {
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | (FLatency & FLASH_ACR_LATENCY_Msk);
    uint32_t cfgr = RCC->CFGR;
    cfgr = (cfgr & ~RCC_CFGR_SW_Msk) | (RCC_CFGR_SW_HSISYS << RCC_CFGR_SW_Pos);
    cfgr = (cfgr & ~RCC_CFGR_SWS_Msk) | (RCC_CFGR_SW_HSISYS << RCC_CFGR_SWS_Pos);
    cfgr = (cfgr & ~RCC_CFGR_HPRE_Msk) |
           ((RCC_ClkInitStruct->AHBCLKDivider << RCC_CFGR_HPRE_Pos) & RCC_CFGR_HPRE_Msk);
    cfgr = (cfgr & ~RCC_CFGR_PPRE_Msk) |
           ((RCC_ClkInitStruct->APB1CLKDivider << RCC_CFGR_PPRE_Pos) & RCC_CFGR_PPRE_Msk);
    RCC->CFGR = cfgr;
    SystemCoreClock = HSI_HZ >> ((RCC->CR & RCC_CR_HSIDIV_Msk) >> RCC_CR_HSIDIV_Pos);
    st = HAL_InitTick(uwTickPrio);
  }
  record(Call::RccClockConfig, st);
  return st;
}

}  // extern "C"
