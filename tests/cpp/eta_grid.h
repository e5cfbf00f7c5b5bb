// The grid of linear predictors and trial counts on which the link and
// variance tests run: far past the range of exp (±1e30, ±700) and of the
// normal tails (±30), the finite middle (-2.5, 0, 0.5), and trial counts 1
// and 3. Grid row r has eta GRID[r / N_TRIALS] and trials
// TRIAL_COUNTS[r % N_TRIALS].
#ifndef GEE_TEST_ETA_GRID_H
#define GEE_TEST_ETA_GRID_H

namespace eta_grid {

constexpr double GRID[] = {-1e30, -700, -30, -2.5, 0, 0.5, 30, 700, 1e30};
constexpr double TRIAL_COUNTS[] = {1, 3};
constexpr int N_ETA = sizeof GRID / sizeof GRID[0];
constexpr int N_TRIALS = sizeof TRIAL_COUNTS / sizeof TRIAL_COUNTS[0];
constexpr int N_GRID = N_ETA * N_TRIALS;

} // namespace eta_grid

#endif
