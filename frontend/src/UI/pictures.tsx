// SPDX-License-Identifier: Apache-2.0
// The page's pictures, drawn here so that nothing is loaded at run time.
import type { SVGProps } from "react";

type Props = SVGProps<SVGSVGElement>;

/** The Morvik mark: a seal with a pen nib. */
export function Logo(props: Props) {
  return (
    <svg viewBox="0 0 64 64" role="img" aria-label="Morvik" {...props}>
      <circle cx="32" cy="32" r="30" fill="#1d6aff" />
      <circle cx="32" cy="32" r="24" fill="none" stroke="#ffffff" strokeWidth="2" strokeDasharray="3 3" />
      <path d="M32 14 L42 30 L35 44 H29 L22 30 Z" fill="#ffffff" />
      <circle cx="32" cy="31" r="3" fill="#1d6aff" />
      <path d="M32 14 V28" stroke="#1d6aff" strokeWidth="1.6" />
      <rect x="27" y="46" width="10" height="4" rx="1" fill="#ffffff" />
    </svg>
  );
}

export function LoginPicture(props: Props) {
  return (
    <svg viewBox="0 0 480 200" role="img" aria-label="login" {...props}>
      <rect width="480" height="200" rx="8" fill="#dfe9fb" />
      <circle cx="70" cy="50" r="26" fill="#c5d8fb" />
      <circle cx="420" cy="160" r="34" fill="#c5d8fb" />
      <rect x="130" y="40" width="220" height="130" rx="10" fill="#ffffff" stroke="#1d6aff" strokeWidth="4" />
      <rect x="146" y="56" width="188" height="96" rx="4" fill="#edf2f7" />
      <rect x="110" y="170" width="260" height="12" rx="6" fill="#1d6aff" />
      <rect x="162" y="72" width="90" height="10" rx="5" fill="#9db9f5" />
      <rect x="162" y="92" width="140" height="8" rx="4" fill="#c5d8fb" />
      <rect x="162" y="108" width="120" height="8" rx="4" fill="#c5d8fb" />
      <path d="M170 136 c10 -14 18 8 28 -6 s16 10 26 -4" fill="none" stroke="#1d6aff" strokeWidth="3" strokeLinecap="round" />
      <g transform="translate(300 96)">
        <path d="M0 -40 L34 -28 V0 C34 22 18 36 0 44 C-18 36 -34 22 -34 0 V-28 Z" fill="#39b54a" />
        <path d="M-14 2 L-4 12 L16 -10" fill="none" stroke="#ffffff" strokeWidth="6" strokeLinecap="round" strokeLinejoin="round" />
      </g>
    </svg>
  );
}

export function AvestPicture(props: Props) {
  return (
    <svg viewBox="0 0 240 240" role="img" aria-label="avest" {...props}>
      <circle cx="120" cy="120" r="110" fill="#dfe9fb" />
      <path d="M60 90 L120 62 L180 90 L120 118 Z" fill="#9db9f5" />
      <path d="M60 90 V160 L120 188 V118 Z" fill="#1d6aff" />
      <path d="M180 90 V160 L120 188 V118 Z" fill="#4d8bff" />
      <path d="M120 20 V70" stroke="#39b54a" strokeWidth="10" strokeLinecap="round" />
      <path d="M100 52 L120 74 L140 52" fill="none" stroke="#39b54a" strokeWidth="10" strokeLinecap="round" strokeLinejoin="round" />
      <g transform="translate(92 142)">
        <rect x="-10" y="-6" width="20" height="16" rx="3" fill="#ffffff" />
        <path d="M-6 -6 V-11 a6 6 0 0 1 12 0 V-6" fill="none" stroke="#ffffff" strokeWidth="3" />
      </g>
    </svg>
  );
}

export function UpdatePicture(props: Props) {
  return (
    <svg viewBox="0 0 262 262" role="img" aria-label="update" {...props}>
      <circle cx="131" cy="131" r="120" fill="#dfe9fb" />
      <path d="M71 131 a60 60 0 0 1 102 -43" fill="none" stroke="#1d6aff" strokeWidth="14" strokeLinecap="round" />
      <path d="M181 64 L178 98 L146 92" fill="none" stroke="#1d6aff" strokeWidth="14" strokeLinecap="round" strokeLinejoin="round" />
      <path d="M191 131 a60 60 0 0 1 -102 43" fill="none" stroke="#4d8bff" strokeWidth="14" strokeLinecap="round" />
      <path d="M81 198 L84 164 L116 170" fill="none" stroke="#4d8bff" strokeWidth="14" strokeLinecap="round" strokeLinejoin="round" />
      <path d="M131 108 V150 M116 136 L131 152 L146 136" fill="none" stroke="#39b54a" strokeWidth="9" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export function Avatar(props: Props) {
  return (
    <svg viewBox="0 0 48 48" role="img" aria-label="avatar" {...props}>
      <circle cx="24" cy="24" r="24" fill="#dfe9fb" />
      <circle cx="24" cy="19" r="8" fill="#1d6aff" />
      <path d="M9 40 c3 -9 10 -12 15 -12 s12 3 15 12" fill="#1d6aff" />
    </svg>
  );
}

export function RefreshIcon(props: Props) {
  return (
    <svg viewBox="0 0 24 24" role="img" aria-label="refresh" {...props}>
      <path d="M20 12 a8 8 0 1 1 -2.34 -5.66" fill="none" stroke="#2478f5" strokeWidth="2.2" strokeLinecap="round" />
      <path d="M18.5 2.5 V7 H14" fill="none" stroke="#2478f5" strokeWidth="2.2" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export function LoadingPicture(props: Props) {
  return (
    <svg viewBox="0 0 80 80" role="img" aria-label="loading" {...props}>
      <circle cx="40" cy="40" r="32" fill="none" stroke="#dfe9fb" strokeWidth="8" />
      <path d="M40 8 a32 32 0 0 1 32 32" fill="none" stroke="#1d6aff" strokeWidth="8" strokeLinecap="round" />
      <circle cx="40" cy="40" r="6" fill="#1d6aff" />
    </svg>
  );
}

export function CloseIcon(props: Props) {
  return (
    <svg viewBox="0 0 12 12" role="img" aria-label="close" {...props}>
      <path d="M1 1 L11 11 M11 1 L1 11" stroke="#000000" strokeWidth="1.8" strokeLinecap="round" />
    </svg>
  );
}

/** Shown while the password is masked: a click shows it. */
export function ShowPasswordIcon(props: Props) {
  return (
    <svg viewBox="0 0 24 24" role="img" aria-label="show password" {...props}>
      <path d="M2 12 C5 6 9 4 12 4 S19 6 22 12 C19 18 15 20 12 20 S5 18 2 12 Z" fill="none" stroke="#6b7a90" strokeWidth="1.8" />
      <circle cx="12" cy="12" r="3.5" fill="#6b7a90" />
    </svg>
  );
}

/** Shown while the password is readable: a click masks it again. */
export function HidePasswordIcon(props: Props) {
  return (
    <svg viewBox="0 0 24 24" role="img" aria-label="hide password" {...props}>
      <path d="M2 12 C5 6 9 4 12 4 S19 6 22 12 C19 18 15 20 12 20 S5 18 2 12 Z" fill="none" stroke="#6b7a90" strokeWidth="1.8" />
      <circle cx="12" cy="12" r="3.5" fill="#6b7a90" />
      <path d="M4 20 L20 4" stroke="#6b7a90" strokeWidth="2" strokeLinecap="round" />
    </svg>
  );
}
