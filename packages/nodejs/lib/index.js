'use strict';
// The JavaScript layer over the native add-on: adds to its classes and exports.
const { install } = require('./database');
const { toProperties, fromProperties } = require('./plain_values');

module.exports = function extend(addon) {
  install(addon.TandrelDB);
  return Object.assign(addon, { toProperties, fromProperties });
};
