<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>CAboutDlg</name>
    <message>
        <source>Closes this box</source>
        <translation>关闭此窗口</translation>
    </message>
</context>
<context>
    <name>CLumoraDlg</name>
    <message>
        <source>Serial number</source>
        <translation>序列号</translation>
    </message>
    <message>
        <source>The serial number of the inserted token, shown by step 1</source>
        <translation>已插入令牌的序列号，由第 1 步显示</translation>
    </message>
    <message>
        <source>Reads the token and registers its certificate with the unlock service</source>
        <translation>读取令牌并向解锁服务注册其证书</translation>
    </message>
    <message>
        <source>Service code</source>
        <translation>服务码</translation>
    </message>
    <message>
        <source>The six-character service code from the help desk</source>
        <translation>服务台提供的六位服务码</translation>
    </message>
    <message>
        <source>Sends the service code and lets you choose a new user PIN</source>
        <translation>发送服务码，然后设置新的用户 PIN 码</translation>
    </message>
    <message>
        <source>What the unlock service answered</source>
        <translation>解锁服务的答复</translation>
    </message>
    <message>
        <source>Ends the program</source>
        <translation>退出程序</translation>
    </message>
</context>
<context>
    <name>CNewUserPin</name>
    <message>
        <source>New user PIN</source>
        <translation>新用户 PIN 码</translation>
    </message>
    <message>
        <source>4 to 16 characters</source>
        <translation>4 至 16 个字符</translation>
    </message>
    <message>
        <source>New user PIN again</source>
        <translation>再次输入新用户 PIN 码</translation>
    </message>
    <message>
        <source>The same PIN once more</source>
        <translation>再输入一次同一 PIN 码</translation>
    </message>
</context>
<context>
    <name>Dialogs</name>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>About Korvan Lumora </source>
        <translation>关于 Korvan Lumora </translation>
    </message>
    <message>
        <source>Enter no more than %1 characters.</source>
        <translation>最多输入 %1 个字符。</translation>
    </message>
</context>
<context>
    <name>Reply</name>
    <message>
        <source>SN、Cert Transmit Success</source>
        <translation>序列号、证书传输成功</translation>
    </message>
    <message>
        <source>Fail, Error Code  :%1</source>
        <translation>失败，错误码：%1</translation>
    </message>
    <message>
        <source>Fail, Error Code :%1</source>
        <translation>失败，错误码：%1</translation>
    </message>
    <message>
        <source>APDU Receive Success</source>
        <translation>APDU 接收成功</translation>
    </message>
    <message>
        <source>APDU Transmit  Success</source>
        <translation>APDU 发送成功</translation>
    </message>
    <message>
        <source>Transmit APDU Failure</source>
        <translation>APDU 发送失败</translation>
    </message>
    <message>
        <source>Unlock Failure</source>
        <translation>解锁失败</translation>
    </message>
    <message>
        <source>Unlock Success</source>
        <translation>解锁成功</translation>
    </message>
</context>
<context>
    <name>Strings</name>
    <message>
        <source>&amp;About Korvan Lumora ...</source>
        <translation>关于 Korvan Lumora(&amp;A)...</translation>
    </message>
    <message>
        <source>Step 1: Insert Korvan Token and generate Challenge Code</source>
        <translation>第 1 步：插入 Korvan 令牌并生成挑战码</translation>
    </message>
    <message>
        <source>Step2:  Input Response Code</source>
        <translation>第 2 步：输入响应码</translation>
    </message>
    <message>
        <source>Generate Challenge Code</source>
        <translation>生成挑战码</translation>
    </message>
    <message>
        <source>Unlock</source>
        <translation>解锁</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>Error, can not load PKCS#11 library!</source>
        <translation>错误：无法加载 PKCS#11 库！</translation>
    </message>
    <message>
        <source>Error PKCS#11 library!</source>
        <translation>错误：PKCS#11 库异常！</translation>
    </message>
    <message>
        <source>Error, can not initialize PKCS#11 library!</source>
        <translation>错误：无法初始化 PKCS#11 库！</translation>
    </message>
    <message>
        <source>Please insert USB key!</source>
        <translation>请插入 USB 令牌！</translation>
    </message>
    <message>
        <source>Error, not enough memory!</source>
        <translation>错误：内存不足！</translation>
    </message>
    <message>
        <source>Error, can not get token correctly!</source>
        <translation>错误：无法正确读取令牌！</translation>
    </message>
    <message>
        <source>Please input Service Code!</source>
        <translation>请输入服务码！</translation>
    </message>
    <message>
        <source>Error, unlock failed with PKCS#11 code: 0x%08X!</source>
        <translation>错误：解锁失败，PKCS#11 错误码：0x%08X！</translation>
    </message>
    <message>
        <source>Unlock success! </source>
        <translation>解锁成功！ </translation>
    </message>
    <message>
        <source>Developed by the Korvan Lumora developers</source>
        <translation>由 Korvan Lumora 开发者开发</translation>
    </message>
    <message>
        <source>Copyright (C) 2026 Korvan Lumora developers</source>
        <translation>版权所有 (C) 2026 Korvan Lumora 开发者</translation>
    </message>
    <message>
        <source>Please input User PIN!</source>
        <translation>请输入用户 PIN 码！</translation>
    </message>
    <message>
        <source>Input User PIN</source>
        <translation>输入用户 PIN 码</translation>
    </message>
    <message>
        <source>Input User PIN:</source>
        <translation>用户 PIN 码：</translation>
    </message>
    <message>
        <source>Confirm User PIN:</source>
        <translation>确认用户 PIN 码：</translation>
    </message>
    <message>
        <source>Confirm PIN is different from Input!</source>
        <translation>两次输入的 PIN 码不一致！</translation>
    </message>
    <message>
        <source>not support much key</source>
        <translation>不支持同时插入多个令牌</translation>
    </message>
    <message>
        <source>No certificate, please import certificate</source>
        <translation>没有证书，请先导入证书</translation>
    </message>
    <message>
        <source>Reply Code</source>
        <translation>返回信息</translation>
    </message>
    <message>
        <source>Error, can not connect to Server!</source>
        <translation>错误：无法连接到服务器！</translation>
    </message>
    <message>
        <source>Connection error, please unplug the token and re-execute the unlock processing.</source>
        <translation>连接错误，请拔出令牌后重新执行解锁操作。</translation>
    </message>
    <message>
        <source>Error in the settings: %s</source>
        <translation>设置有误：%s</translation>
    </message>
    <message>
        <source>The unlock service is not configured: %s</source>
        <translation>解锁服务尚未配置：%s</translation>
    </message>
</context>
<context>
    <name>platform::CDialog</name>
    <message>
        <source>Program icon</source>
        <translation>程序图标</translation>
    </message>
    <message>
        <source>&amp;Close</source>
        <translation>关闭(&amp;C)</translation>
    </message>
</context>
</TS>
