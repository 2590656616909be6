/*
 * Fills in unset limits: a count or size of zero or less, or a zero ratio, takes its default,
 * while DiskReserveBytes passes through unchanged.
 */
#include "archive/limits.h"

namespace pellomira::archive {

Limits WithDefaults(Limits limits) {
  if (limits.MaxEntries <= 0) limits.MaxEntries = kDefaultMaxEntries;
  if (limits.MaxFileBytes <= 0) limits.MaxFileBytes = kDefaultMaxFileBytes;
  if (limits.MaxTotalBytes <= 0) limits.MaxTotalBytes = kDefaultMaxTotalBytes;
  if (limits.MaxCompressionRatio == 0) limits.MaxCompressionRatio = kDefaultMaxCompressionRatio;
  return limits;
}

}  // namespace pellomira::archive
