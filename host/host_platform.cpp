// Host side of the platform layer: the register blocks the platform modules
// work on, the virtual clock behind the waits' idle step, the three bus
// transfers on the Si5351 model, and the call log. Everything else the
// firmware calls is the platform layer itself (Drivers/, see
// host/CMakeLists.txt).
#include "host_platform.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "main.h"
#include "si5351.h"
#include "stm32g0xx_hal_i2c_internal.h"
#include "stm32g0xx_hal_idle.h"

// ---------------------------------------------------------------- register blocks
RCC_TypeDef tavrelHostRcc;
PWR_TypeDef tavrelHostPwr;
FLASH_TypeDef tavrelHostFlash;
GPIO_TypeDef tavrelHostGpioA;
GPIO_TypeDef tavrelHostGpioC;
I2C_TypeDef tavrelHostI2c1;
I2C_TypeDef tavrelHostI2c2;
// Read-only words hold their fixed values: the SysTick calibration and the
// core's CPUID.
SysTick_Type tavrelHostSysTick{0u, 0u, 0u, SysTick_CALIB_G031};
NVIC_Type tavrelHostNvic;
SCB_Type tavrelHostScb{SCB_CPUID_CM0PLUS_R0P1, 0u, 0u, 0u, 0u, 0u, 0u, {0u, 0u}};

namespace tavrel::host {
namespace {

constexpr uint64_t NS_PER_MS = 1000000u;

// The platform layer's globals as the image starts them (constant
// initialisation is over before this dynamic initialiser runs).
struct PlatformGlobals {
  uint32_t systemCoreClock;
  uint32_t tickPrio;
  HAL_TickFreqTypeDef tickFreq;
};
const PlatformGlobals kGlobalsAtStart{SystemCoreClock, uwTickPrio, uwTickFreq};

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

// Appends a call to the log and gives its index, for the result to follow.
size_t beginCall(Call call, const void *object = nullptr, uint32_t arg = 0) {
  Event e{};
  e.timeNs = state().nowNs;
  e.call = call;
  e.status = HAL_OK;
  e.object = object;
  e.arg = arg;
  state().calls.push_back(e);
  return state().calls.size() - 1u;
}

Event &logged(size_t index) { return state().calls[index]; }

void record(Call call, HAL_StatusTypeDef status, const void *object, uint32_t arg, uint32_t value,
            uint32_t size, uint16_t device, uint32_t timeout, uint64_t timeNs) {
  Event &e = logged(beginCall(call, object, arg));
  e.timeNs = timeNs;
  e.status = status;
  e.value = value;
  e.size = size;
  e.device = device;
  e.timeout = timeout;
}

// One platform call through the call log: its entry begins the log line
// (kind, object, argument) before the call is made, and takes its result:
// a status, or (a pin read) the value.
template <typename R, typename... Params, typename... Args>
R logCall(Call call, const void *object, uint32_t arg, R (*real)(Params...), Args... args) {
  const size_t at = beginCall(call, object, arg);
  if constexpr (std::is_void_v<R>) {
    (void)at;
    real(args...);
  } else {
    const R result = real(args...);
    if constexpr (std::is_same_v<R, HAL_StatusTypeDef>) {
      logged(at).status = result;
    } else {
      logged(at).value = static_cast<uint32_t>(result);
    }
    return result;
  }
}

template <typename T>
void clearRegs(T &regs) {
  // The register structs are all-uint32_t and volatile: clear word by word.
  auto *p = reinterpret_cast<volatile uint32_t *>(&regs);
  for (size_t i = 0; i < sizeof(T) / sizeof(uint32_t); ++i) {
    p[i] = 0u;
  }
}

void resetRegisters() {
  clearRegs(tavrelHostRcc);
  clearRegs(tavrelHostPwr);
  clearRegs(tavrelHostFlash);
  clearRegs(tavrelHostGpioA);
  clearRegs(tavrelHostGpioC);
  clearRegs(tavrelHostI2c1);
  clearRegs(tavrelHostI2c2);
  tavrelHostSysTick.CTRL = 0u;
  tavrelHostSysTick.LOAD = 0u;
  tavrelHostSysTick.VAL = 0u;
  clearRegs(tavrelHostNvic);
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

uint32_t field2(uint32_t reg, uint32_t pin) { return (reg >> (2u * pin)) & 3u; }

// PC14's input bit: 0 in analog mode (input buffer off), else high while
// the button is pressed and the level of the pull while it is open.
void driveInputs() {
  constexpr uint32_t pin = APP_BUTTON_PIN_NUMBER;
  constexpr uint32_t bit = 1u << pin;
  bool high = false;
  if (field2(GPIOC->MODER, pin) != GPIO_MODER_ANALOG) {
    high = buttonPressed() || field2(GPIOC->PUPDR, pin) == GPIO_PUPDR_UP;
  }
  GPIOC->IDR = high ? (GPIOC->IDR | bit) : (GPIOC->IDR & ~bit);
}

// Busy-waiting on the tick: virtual time moves to the next tick. With
// interrupts masked the tick never comes and the chip would spin for ever.
void awaitNextTick() {
  if (!state().irqEnabled) {
    std::fprintf(stderr, "host platform: a wait on the tick with interrupts masked never ends\n");
    std::abort();
  }
  advanceNs(NS_PER_MS - state().nowNs % NS_PER_MS);
}

// ---------------------------------------------------------------- the bus

// Virtual time moves on by whole bus bit times during transfers.
void busTime(uint64_t ns) { advanceNs(ns); }

// Where a transfer on a handle's peripheral ends up.
enum class Path {
  Stalled,   // the peripheral never completes (off, unclocked, or a stalled bus)
  NoAnswer,  // it runs, but its pins do not reach the Si5351's bus
  Chip,      // I2C2 on PA11/PA12: the Si5351 model
};

bool i2c2PinIsRouted(uint32_t pin) {
  const uint32_t afShift = 4u * (pin % GPIO_AFR_PINS_PER_REG);
  return field2(GPIOA->MODER, pin) == GPIO_MODER_AF &&
         ((GPIOA->AFR[pin / GPIO_AFR_PINS_PER_REG] >> afShift) & 0xFu) == GPIO_AF6_I2C2;
}

Path pathOf(const I2C_HandleTypeDef *hi2c, bool stalled) {
  const I2C_TypeDef *i2c = hi2c->Instance;
  const uint32_t clock = i2c == I2C2 ? RCC_APBENR1_I2C2EN : i2c == I2C1 ? RCC_APBENR1_I2C1EN : 0u;
  if (stalled || clock == 0u || (RCC->APBENR1 & clock) == 0u || (i2c->CR1 & I2C_CR1_PE) == 0u) {
    return Path::Stalled;
  }
  const bool pinsRouted =
      (RCC->IOPENR & RCC_IOPENR_GPIOAEN) != 0u && i2c2PinIsRouted(11u) && i2c2PinIsRouted(12u);
  return i2c == I2C2 && pinsRouted ? Path::Chip : Path::NoAnswer;
}

// START and the address byte; true when acknowledged.
bool i2cStart(Path path, uint8_t address7, bool read) {
  busTime(I2C_BIT_NS + I2C_BYTE_NS);
  return path == Path::Chip && state().bus->start(address7, read);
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

HAL_StatusTypeDef release(I2C_HandleTypeDef *hi2c, HAL_StatusTypeDef status, uint32_t error) {
  hi2c->ErrorCode |= error;
  hi2c->State = HAL_I2C_STATE_READY;
  hi2c->Lock = HAL_UNLOCKED;
  return status;
}

// A transfer that never completes: the platform gives up once more than
// `timeout` ms have passed on the tick.
HAL_StatusTypeDef stallUntilTimeout(I2C_HandleTypeDef *hi2c, uint32_t timeout) {
  const uint32_t start = HAL_GetTick();
  while (HAL_GetTick() - start <= timeout) {
    awaitNextTick();
  }
  return release(hi2c, HAL_TIMEOUT, HAL_I2C_ERROR_TIMEOUT);
}

// Register-address phase shared by Mem_Write and Mem_Read.
bool sendMemAddress(Path path, uint8_t address7, uint16_t memAddress, uint16_t memAddSize) {
  if (!i2cStart(path, address7, false)) {
    return false;
  }
  if (memAddSize == I2C_MEMADD_SIZE_16BIT && !i2cWrite(static_cast<uint8_t>(memAddress >> 8))) {
    return false;
  }
  return i2cWrite(static_cast<uint8_t>(memAddress));
}

HAL_StatusTypeDef nack(I2C_HandleTypeDef *hi2c) {
  i2cStop();
  return release(hi2c, HAL_ERROR, HAL_I2C_ERROR_AF);
}

// One register transfer on the bus after the platform's own checks (its
// arguments, the handle taken); the bytes read land in pData.
HAL_StatusTypeDef memTransfer(I2C_HandleTypeDef *hi2c, uint16_t devAddress, uint16_t memAddress,
                              uint16_t memAddSize, uint8_t *pData, uint16_t size, uint32_t timeout,
                              bool read) {
  const HAL_StatusTypeDef taken = i2cBeginMemTransfer(hi2c, memAddSize, pData, size, read);
  if (taken != HAL_OK) {
    return taken;
  }
  const Path path = pathOf(hi2c, state().transfersStalled);
  if (path == Path::Stalled) {
    return stallUntilTimeout(hi2c, timeout);
  }
  const uint8_t address7 = static_cast<uint8_t>(devAddress >> 1);
  if (!sendMemAddress(path, address7, memAddress, memAddSize)) {
    return nack(hi2c);
  }
  if (read) {
    if (!i2cStart(path, address7, true)) {  // repeated START, read
      return nack(hi2c);
    }
    for (uint16_t i = 0; i < size; ++i) {
      pData[i] = i2cRead(i + 1u < size);
    }
  } else {
    for (uint16_t i = 0; i < size; ++i) {
      if (!i2cWrite(pData[i])) {
        return nack(hi2c);
      }
    }
  }
  i2cStop();
  return release(hi2c, HAL_OK, HAL_I2C_ERROR_NONE);
}

// A register transfer and its log entry: the first data byte written, or
// read when the read succeeded.
HAL_StatusTypeDef loggedMemTransfer(I2C_HandleTypeDef *hi2c, uint16_t devAddress,
                                    uint16_t memAddress, uint16_t memAddSize, uint8_t *pData,
                                    uint16_t size, uint32_t timeout, bool read) {
  const uint64_t t0 = nowNs();
  const HAL_StatusTypeDef st =
      memTransfer(hi2c, devAddress, memAddress, memAddSize, pData, size, timeout, read);
  const bool byteKnown = pData != nullptr && (read ? st == HAL_OK : size > 0u);
  record(read ? Call::I2cMemRead : Call::I2cMemWrite, st, hi2c, memAddress,
         byteKnown ? pData[0] : 0u, size, devAddress, timeout, t0);
  return st;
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
  // The board's crystal: the one the firmware's profile names.
  s.chip = std::make_unique<sim::Si5351Model>(boardProfile().crystalHz);
  s.chip->setTimeSource([] { return state().nowNs; });
  s.bus->attach(*s.chip);
  resetRegisters();
  SystemCoreClock = kGlobalsAtStart.systemCoreClock;
  uwTick = 0u;
  uwTickPrio = kGlobalsAtStart.tickPrio;
  uwTickFreq = kGlobalsAtStart.tickFreq;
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
  driveInputs();
}

sim::I2cBus &bus() { return *state().bus; }
sim::Si5351Model &chip() { return *state().chip; }

void setButton(bool pressed) {
  state().buttonLevel = pressed;
  driveInputs();
}
void holdButton(uint64_t fromMs, uint64_t untilMs) {
  state().held.push_back(Interval{fromMs * NS_PER_MS, untilMs * NS_PER_MS});
  driveInputs();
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

// ---------------------------------------------------------------- waits on the tick

// The platform's busy waits (HAL_Delay, the tick-bounded poll) run as they
// are; between two looks at the tick virtual time moves to the next one.
void halWaitIdle(void) { tavrel::host::awaitNextTick(); }

extern "C" {

void tavrelHostDisableIrq(void) { tavrel::host::state().irqEnabled = false; }
void tavrelHostEnableIrq(void) { tavrel::host::state().irqEnabled = true; }

// ---------------------------------------------------------------- bus transfers

// Each trial is an address-only transaction: START, address (write), STOP.
HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                        uint32_t Trials, uint32_t Timeout) {
  namespace h = tavrel::host;
  const uint64_t t0 = h::nowNs();
  HAL_StatusTypeDef st = i2cBeginProbe(hi2c);
  if (st == HAL_OK) {
    const h::Path path = h::pathOf(hi2c, h::state().probesStalled);
    if (path == h::Path::Stalled) {
      st = h::stallUntilTimeout(hi2c, Timeout);
    } else {
      const uint8_t address7 = static_cast<uint8_t>(DevAddress >> 1);
      bool acked = false;
      for (uint32_t trial = 0; trial < Trials && !acked; ++trial) {
        acked = h::i2cStart(path, address7, false);
        h::i2cStop();
      }
      st = acked ? h::release(hi2c, HAL_OK, HAL_I2C_ERROR_NONE)
                 : h::release(hi2c, HAL_ERROR, HAL_I2C_ERROR_AF);
    }
  }
  h::record(Call::I2cIsDeviceReady, st, hi2c, Trials, 0u, 0u, DevAddress, Timeout, t0);
  return st;
}

HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                    uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                    uint16_t Size, uint32_t Timeout) {
  return tavrel::host::loggedMemTransfer(hi2c, DevAddress, MemAddress, MemAddSize, pData, Size,
                                         Timeout, false);
}

HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                   uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                   uint16_t Size, uint32_t Timeout) {
  return tavrel::host::loggedMemTransfer(hi2c, DevAddress, MemAddress, MemAddSize, pData, Size,
                                         Timeout, true);
}

// ---------------------------------------------------------------- the call log
// The platform layer's own functions, logged on their way in: the linker
// sends every call from another module to __wrap_X, which reaches the
// function itself as __real_X.

void __real_HAL_Delay(uint32_t Delay);
HAL_StatusTypeDef __real_HAL_Init(void);
HAL_StatusTypeDef __real_HAL_InitTick(uint32_t TickPriority);
void __real_HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);
GPIO_PinState __real_HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
HAL_StatusTypeDef __real_HAL_I2C_Init(I2C_HandleTypeDef *hi2c);
HAL_StatusTypeDef __real_HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef *hi2c,
                                                      uint32_t AnalogFilter);
HAL_StatusTypeDef __real_HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef *hi2c,
                                                       uint32_t DigitalFilter);
HAL_StatusTypeDef __real_HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling);
HAL_StatusTypeDef __real_HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
HAL_StatusTypeDef __real_HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct,
                                             uint32_t FLatency);

void __wrap_HAL_Delay(uint32_t Delay) {
  tavrel::host::logCall(Call::Delay, nullptr, Delay, __real_HAL_Delay, Delay);
}

HAL_StatusTypeDef __wrap_HAL_Init(void) {
  return tavrel::host::logCall(Call::HalInit, nullptr, 0u, __real_HAL_Init);
}

HAL_StatusTypeDef __wrap_HAL_InitTick(uint32_t TickPriority) {
  return tavrel::host::logCall(Call::InitTick, nullptr, TickPriority, __real_HAL_InitTick,
                               TickPriority);
}

// The button's level reaches GPIOC's input register as the pin changes mode
// and before the pin is read.
void __wrap_HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
  tavrel::host::logCall(Call::GpioInit, GPIOx, GPIO_Init != nullptr ? GPIO_Init->Pin : 0u,
                        __real_HAL_GPIO_Init, GPIOx, GPIO_Init);
  tavrel::host::driveInputs();
}

GPIO_PinState __wrap_HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  tavrel::host::driveInputs();
  return tavrel::host::logCall(Call::ReadPin, GPIOx, GPIO_Pin, __real_HAL_GPIO_ReadPin, GPIOx,
                               GPIO_Pin);
}

HAL_StatusTypeDef __wrap_HAL_I2C_Init(I2C_HandleTypeDef *hi2c) {
  return tavrel::host::logCall(Call::I2cInit, hi2c, hi2c != nullptr ? hi2c->Init.Timing : 0u,
                               __real_HAL_I2C_Init, hi2c);
}

HAL_StatusTypeDef __wrap_HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef *hi2c,
                                                      uint32_t AnalogFilter) {
  return tavrel::host::logCall(Call::I2cAnalogFilter, hi2c, AnalogFilter,
                               __real_HAL_I2CEx_ConfigAnalogFilter, hi2c, AnalogFilter);
}

HAL_StatusTypeDef __wrap_HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef *hi2c,
                                                       uint32_t DigitalFilter) {
  return tavrel::host::logCall(Call::I2cDigitalFilter, hi2c, DigitalFilter,
                               __real_HAL_I2CEx_ConfigDigitalFilter, hi2c, DigitalFilter);
}

HAL_StatusTypeDef __wrap_HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling) {
  return tavrel::host::logCall(Call::PwrVoltageScaling, nullptr, VoltageScaling,
                               __real_HAL_PWREx_ControlVoltageScaling, VoltageScaling);
}

HAL_StatusTypeDef __wrap_HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  return tavrel::host::logCall(Call::RccOscConfig, nullptr, 0u, __real_HAL_RCC_OscConfig,
                               RCC_OscInitStruct);
}

HAL_StatusTypeDef __wrap_HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct,
                                             uint32_t FLatency) {
  return tavrel::host::logCall(Call::RccClockConfig, nullptr, 0u, __real_HAL_RCC_ClockConfig,
                               RCC_ClkInitStruct, FLatency);
}

}  // extern "C"
