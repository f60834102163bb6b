// SPDX-License-Identifier: Apache-2.0
import type { ReactNode } from "react";

export type ButtonType = "btnBlue" | "btnRed" | "btnClear";

export function MyButton({
  type,
  onClick,
  disabled,
  children,
  testId,
  autoFocus,
}: {
  type: ButtonType;
  onClick: () => void;
  disabled?: boolean;
  children: ReactNode;
  testId?: string;
  autoFocus?: boolean;
}) {
  return (
    <button type="button" className={`my-button ${type}`} onClick={onClick}
      disabled={disabled}
      data-testid={testId}
      autoFocus={autoFocus}
    >
      {children}
    </button>
  );
}
