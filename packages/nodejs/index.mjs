// The ES module face of the package: the same objects as require('tandrel'), as named exports.
import tandrel from './index.js';

export const {
  TandrelDB,
  TandrelTransaction,
  QueryBuilder,
  getDefaultPageSize,
  toProperties,
  fromProperties,
} = tandrel;
export default tandrel;
