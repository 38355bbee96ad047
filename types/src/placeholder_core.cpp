#include "quorvane/types/core.hpp"
