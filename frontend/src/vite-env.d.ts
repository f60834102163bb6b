// SPDX-License-Identifier: Apache-2.0
/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_PUBLIC_SITE?: string;
}
