/*
 * Explicitly instantiates two Eigen SVD solvers for dynamically sized double matrices.
 */
#include "util/eigen_svd.hpp"

template class Eigen::JacobiSVD<Eigen::MatrixXd>;
template class Eigen::BDCSVD<Eigen::MatrixXd>;
