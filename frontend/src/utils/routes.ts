// SPDX-License-Identifier: Apache-2.0
export const LOGIN_ROUTE = "/login";
export const MAIN_ROUTE = "/main";
export const AVEST_ROUTE = "/avest";
export const UPDATE_ROUTE = "/update";
export const NONCRITICAL_ROUTE = "/noncritical";
