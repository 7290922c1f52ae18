// The camera's rate with the statistics on against off (frame_stats_bench).
#pragma once

// One row per frame kind, each measured over about `seconds`.
void camera_rate_rows(double seconds);
