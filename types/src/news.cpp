#include "quorvane/types/news.hpp"
