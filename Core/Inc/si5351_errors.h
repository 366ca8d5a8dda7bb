// Result codes of the Si5351 driver operations.
#ifndef SI5351_ERRORS_H
#define SI5351_ERRORS_H

#include <cstdint>

enum err_t : uint16_t {
  ERROR_NONE = 0x0u,                  // success
  ERROR_OPERATIONTIMEDOUT = 0x1u,     // declared only
  ERROR_ADDRESSOUTOFRANGE = 0x2u,     // declared only
  ERROR_BUFFEROVERFLOW = 0x3u,        // declared only
  ERROR_INVALIDPARAMETER = 0x4u,      // an argument out of range
  ERROR_DEVICENOTINITIALISED = 0x5u,  // the operation needs a completed si5351_Init
  ERROR_UNEXPECTEDVALUE = 0x6u,       // declared only

  // Bus failures (see si5351_write8 / si5351_read8 for how the platform's
  // results map onto these).
  ERROR_I2C_DEVICENOTFOUND = 0x101u,  // the chip never acknowledged its address
  ERROR_I2C_NOACK = 0x102u,           // a transfer was not acknowledged (or the bus was not free)
  ERROR_I2C_TIMEOUT = 0x103u,         // the bus did not complete in time
};

#endif  // SI5351_ERRORS_H
