// Image filters, small solvers and state filters of the test build. No
// interface operation calls them; they are kept for experiments.
#pragma once

#ifdef KVAPI_TEST_BUILD

#include <cstdint>

namespace kvapi {
namespace debug {

// Each image routine works in place on a w x h row-major image; a null image
// or a non-positive size is left alone.

// Interior pixels become the median of their 3x3 window. The window slides
// along the row one column at a time, so rows already filtered feed the next.
void MedianFilter3x3(int16_t* image, int w, int h);
// Holes (below 11) take the left, upper or upper-left neighbour (the first at
// least 11), else the upper-right one when above 10.
void FillHolesFromNeighbours(uint16_t* image, int w, int h);
// Pixels of value 0 or 1 become the median of their in-image 3x3 window.
void FillInvalidByMedian(int16_t* image, int w, int h);
// Pixels above 9 become the integer mean of their in-image 3x3 window.
void MeanFilter3x3(uint16_t* image, int w, int h);
// 9x9 bilateral filter (spatial sigma 3, range sigma 40 mm) on pixels at least
// 4 from the border, accumulated in 16 bits as the camera firmware does.
void BilateralFilter9x9(uint16_t* image, int w, int h);
// The normalised weights of one window: spatial weight times range weight.
void BilateralWeights(const uint16_t* patch, int size, uint16_t centre, const double* spatial, double* weights);
// Copies the size x size window around (row, col) into patch (rows and
// columns outside the image give 0).
void ExtractPatch(int row, int col, const uint16_t* image, int w, int h, uint16_t* patch, int size);
// Sum of value times weight, truncated to 16 bits after every term.
uint16_t WeightedSum(const uint16_t* patch, const double* weights, int count);
// Bilateral filter over the disc of radius r, coordinates clamped to the image.
void BilateralFilter(uint16_t* image, int radius, double sigmaSpace, double sigmaRange, int w, int h);
// Bilinear interpolation at (x, y); 0 outside the image.
float BilinearSample(const uint16_t* image, float x, float y, int w, int h);
// Least-squares z = c0 + c1 x + c2 y + c3 x^2 + c4 xy + c5 y^2 over count
// (x, y, z) points; false when the normal equations are singular.
bool FitQuadraticSurface(const float* points, int count, double* coefficients);
// Matrices of up to 6x6, row stride 6.
double Determinant(const double* m, int n);
void Adjugate(const double* m, int n, double* out);
// False, with out untouched, when the determinant is 0 (or n is not 1..6).
bool InvertMatrix(const double* m, int n, double* out);
// Gauss-Jordan elimination with row pivoting on an n x (n+1) augmented matrix
// (row stride n+1); the solution ends in the last column. False at a zero pivot.
bool GaussEliminate(int n, double* augmented);
// Least-squares plane z = c0 + c1 x + c2 y; prints the normal equations.
bool FitPlaneLeastSquares(const float* points, int count, double* coefficients);

struct Kalman1D {
  double x = 0, p = 0;
};
void Kalman1DInit(Kalman1D* state, double value, double variance);
double Kalman1DUpdate(Kalman1D* state, double measurement);

struct Kalman2D {
  double x[2] = {0, 0};  // position, velocity
  double p[4] = {0, 0, 0, 0};
};
void Kalman2DInit(Kalman2D* state, double position, double velocity, const double* covariance);
double Kalman2DUpdate(Kalman2D* state, double measurement);

// Zero pixels take the most frequent non-zero value of their 5x5 window
// unless both the inner ring and the outer ring have too few valid values.
void FillHolesByVote5x5(uint16_t* image, int w, int h, int innerMinimum, int outerMinimum);

}  // namespace debug
}  // namespace kvapi

#endif  // KVAPI_TEST_BUILD
