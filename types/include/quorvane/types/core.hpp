#pragma once
namespace quorvane::types {}
