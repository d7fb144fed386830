'use strict';
// The JavaScript layer over the native add-on: adds to its classes and exports.
const { install } = require('./database');
const parquet = require('./parquet');
const { toProperties, fromProperties } = require('./plain_values');

module.exports = function extend(addon) {
  install(addon.TandrelDB);
  // Parquet export is written in JavaScript around the engine's consistent snapshot.
  parquet.install(addon.TandrelDB);
  return Object.assign(addon, { toProperties, fromProperties });
};
