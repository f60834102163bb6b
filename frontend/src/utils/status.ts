// SPDX-License-Identifier: Apache-2.0
import { T } from "./texts";
// Status codes as the agent sends them: "40001: CONNECTED". The number before the first colon is the code.

export const Status = {
  NOT_CONNECTED: 40000,
  CONNECTED: 40001,
  OLD_AGENT_VERSION: 40002,
  INSTALL_NECESSARY_SOFTWARE: 40003,
  AWAITING_PASS_FOR_AVEST: 40004,
  TRY_TO_RECONNECT: 40005,
  ENTER_KEY: 40006,
  COUNT_OF_SIGN_DOCS: 40007,
  FINISH_BATCH_SIGN: 40008,
  BATCH_SIGN_NOT_FINISHED: 40009,
  CANCEL_BATCH_SIGN: 40010,
  UN_CORRECT_PASS: 40011,
  PRIVATE_KEY_CARRIER_MISSING: 40012,
  AGENT_CAN_BE_UPDATE: 40013,
  AWAITING_SERVER_RESPONSE: 40014,
  FINISH_SIGN: 40015,
  Token_Invalid: 40016,
  Token_Load_Success: 40017,
  Token_Load_Unsuccessful: 40018,
  Start_Listen_Server: 40019,
  /** ENTER_KEY for a reader with its own PIN pad: the PIN is typed there, the page only asks to go on. */
  ENTER_PIN_ON_READER: 40020,
  /** Where the update the user started is: "number_field" is "downloading", "checking", "running",
   * "failed" (the reason in "error_msg") or "installed". */
  AGENT_UPDATE_STATE: 40021,
} as const;

export function parseCodeStatus(status: string): number {
  return Number(status.split(":")[0]);
}

export const ERROR_CANT_UPDATE_CERTS = 50020;

/**
 * The banner text of a failed certificate refresh: the agent answers "50020: ERROR_CANT_UPDATE_CERTS",
 * with the reason after a further ": ". Any other text is shown as it is.
 */
export function certsRefreshFailure(answer: string): string {
  if (parseCodeStatus(answer) !== ERROR_CANT_UPDATE_CERTS) return answer;
  const reason = answer.split(": ").slice(2).join(": ");
  return reason === "" ? T.certsNotUpdated : T.certsNotUpdated + ": " + reason;
}
