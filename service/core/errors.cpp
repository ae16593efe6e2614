/*
 * Builds the errors' texts; localizedDescription returns what() for every exception, including
 * PlinthmarkAPIError's message.
 */
#include "service/core/errors.h"

HTTPStatusError::HTTPStatusError(std::int64_t statusCode)
    : statusCode(statusCode),
      description_("The operation couldn\u2019t be completed. (HTTPStatusError error " + std::to_string(statusCode) +
                   ".)") {}

std::string localizedDescription(const std::exception& error) { return error.what(); }
